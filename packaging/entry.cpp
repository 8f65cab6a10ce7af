// The process entry: the front and the dispatcher decide what runs.
#include <cstdio>

#include "packaging/macos/error.hpp"

int main(int, char**) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(package::macos::USAGE_LINE.size()),
                 package::macos::USAGE_LINE.data());
    return 1;
}
