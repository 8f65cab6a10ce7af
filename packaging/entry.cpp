// The process entry: the front and the dispatcher decide what runs.
#include <string>
#include <vector>

#include "packaging/front.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return package::main(std::move(arguments));
}
