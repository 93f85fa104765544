#!/usr/bin/env python3
"""Checks that no #include crosses the layers: each folder under src/ (and chat/<part>) may include
only itself and the layers below it. Exits 1 and lists every crossing found."""
import os
import re
import sys

# Each layer and the layers it may include, lower never on higher.
ALLOWED = {
    "base": set(),
    "health": {"base"},
    "envfile": {"base"},
    "net": {"base"},
    "websocket": {"net", "base"},
    "chat/model": {"base"},
    "chat/events": {"chat/model", "base"},
    "chat/rest": {"chat/model", "net", "base"},
    "chat/gateway": {"chat/model", "websocket", "health", "base"},
    "chat": {"chat/rest", "chat/gateway", "chat/events", "chat/model", "websocket", "net", "health", "base"},
    "callbacks": {"chat", "chat/rest", "chat/gateway", "chat/events", "chat/model", "websocket", "net", "health",
                  "base"},
    "monitor": {"health", "base"},
    "main": {"callbacks", "chat", "chat/rest", "chat/gateway", "chat/events", "chat/model", "envfile", "websocket",
             "net", "monitor", "health", "base"},
}


def layer_of(path):
    parts = path.split("/")
    if parts[0] == "chat" and len(parts) > 2:
        return "chat/" + parts[1]
    return parts[0]


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    include = re.compile(r'^\s*#include "([^"]+)"', re.M)
    crossings = []
    for directory, _, files in os.walk(root):
        for name in files:
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.relpath(os.path.join(directory, name), root)
            own = layer_of(path)
            with open(os.path.join(root, path), encoding="utf-8") as source:
                for target in include.findall(source.read()):
                    other = layer_of(target)
                    if other != own and other not in ALLOWED.get(own, set()):
                        crossings.append(f"{path}: includes {target} ({own} may not use {other})")
    for crossing in crossings:
        print(crossing)
    return 1 if crossings else 0


if __name__ == "__main__":
    sys.exit(main())
