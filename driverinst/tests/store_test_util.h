#pragma once
// What the driver store tests share: a store in a fresh folder, a record of error boxes and a
// captured standard output.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "driverinst/driver_removal.h"
#include "driverinst/emulated_store.h"
#include "testsupport/test_env.h"

namespace driverinst::testing {

struct Boxes {
    std::vector<std::pair<std::string, std::string>> shown;  // text, caption
    ErrorBox box() {
        return [this](const std::string& text, const std::string& caption) { shown.emplace_back(text, caption); };
    }
};

// A FILE* in place of standard output, read back whole.
class CapturedOutput {
public:
    CapturedOutput() : file_(std::tmpfile()) {}
    ~CapturedOutput() {
        if (file_ != nullptr) std::fclose(file_);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    std::FILE* file() const { return file_; }
    std::string text() const {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        return out;
    }

private:
    std::FILE* file_;
};

// An emulated store with its folders made, in a folder of its own.
struct EmulatedFixture {
    testsupport::TempDir dir;
    std::string root = dir / "win";
    EmulatedDriverStore store{root};
    EmulatedFixture() { store.CreateFolders(); }
};

}  // namespace driverinst::testing
