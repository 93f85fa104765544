#include "main/lifecycle.hpp"
#include "main/startup.hpp"

int main() {
    const std::string token = pingbot::app::loadStartupToken();
    return pingbot::app::runBot(token);
}
