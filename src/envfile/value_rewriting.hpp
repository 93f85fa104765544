#pragma once
// What happens to a value's text after it has been cut out of the file: the escape passes of
// double-quoted values and the expansion of $NAME references from the file's own table.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "envfile/env_file.hpp"

namespace pingbot::envfile {

// The two escape passes of a double-quoted value. First: a backslash pairs with the next byte
// unless that is LF; \n gives LF, \r gives CR, other pairs stay. Second: a backslash before any
// byte but "$" gives that byte. A backslash before "$" stays, so expansion can honour it.
[[nodiscard]] std::string resolveEscapes(std::string_view text);

// Caps the bytes that references copy in from the table over one file. Each reference may copy
// a whole earlier value, so a few lines like A=$A$A would otherwise double A until memory runs out.
class ExpansionBudget {
  public:
    explicit ExpansionBudget(size_t limit) : limit_(limit), remaining_(limit) {}
    // False (taking nothing) when fewer than `bytes` remain.
    [[nodiscard]] bool take(size_t bytes);
    [[nodiscard]] size_t limit() const { return limit_; }

  private:
    size_t limit_;
    size_t remaining_;
};

// Replaces each reference \$…, $(…, ${NAME}, $NAME (braces optional and independent; a name is a
// run of A-Z, 0-9, "_") by what it stands for: the reference without its backslash, the reference
// without its "$", the table's current value (empty when undefined), or itself when it has no name.
// Replaced text is not scanned again. Fails with ErrorKind::parse when the budget runs out.
[[nodiscard]] Result<std::string> expandReferences(std::string_view text,
                                                   const EnvironmentTable& table,
                                                   ExpansionBudget& budget);

}  // namespace pingbot::envfile
