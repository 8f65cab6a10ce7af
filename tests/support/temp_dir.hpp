#pragma once
#include <string>

namespace package::testing {

// A fresh private directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes bytes to a file, creating or replacing it, with the given mode.
void write_file(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string read_file(const std::string& path);

// An executable shell script at `path` with the given body (after the #! line).
void write_script(const std::string& path, const std::string& body);

}  // namespace package::testing
