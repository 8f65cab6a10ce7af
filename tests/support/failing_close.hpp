#pragma once
#include <functional>
#include <string>

// Makes close(2) report EIO, as a file system with a delayed write error does, for every file
// open for writing whose path the predicate accepts while the guard lives. The descriptor is
// closed all the same, as Linux does. Only calls that reach close through the dynamic symbol
// (the tool's own code, the standard library) are affected.
namespace package::testing {

class FailingClose {
public:
    explicit FailingClose(std::function<bool(const std::string& path)> matches);
    ~FailingClose();
    FailingClose(const FailingClose&) = delete;
    FailingClose& operator=(const FailingClose&) = delete;

    // How many closes were made to fail.
    int failures() const;
};

}  // namespace package::testing
