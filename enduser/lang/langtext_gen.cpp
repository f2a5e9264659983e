// Writes the LANGTEXT files of the program from the text sources in this folder.
//
//   langtext_gen OUT_DIR SOURCE...
//
// A source is named "<id>_<language>.txt" (id 130..159) and holds UTF-8 lines "<line><TAB><text>"
// for the text lines 1..148; blank lines and lines starting with '#' are skipped and text lines
// not named stay empty. Each output "langtext_<id>.txt" is UTF-16LE with the byte-order mark, 150
// lines ended by CR LF, the section headers at their fixed lines. Any fault in a source stops the
// build with its file and line, and no output of that source is written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "enduser/language.h"
#include "platform/utf_text.h"

namespace {

// Well-formed UTF-8 only: the decoder turns anything else into U+FFFD, so it would not read back
// as the same bytes.
bool IsUtf8(const std::string& text) { return platform::Utf16ToUtf8(platform::Utf8ToUtf16(text)) == text; }

bool Fail(const std::string& where, const std::string& what) {
    std::cerr << where << ": " << what << "\n";
    return false;
}

// The id from a source's file name: "<dir>/140_english.txt" -> 140.
int IdOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() < 4 || name[3] != '_') return -1;
    int id = 0;
    for (int i = 0; i < 3; ++i) {
        if (name[static_cast<std::size_t>(i)] < '0' || name[static_cast<std::size_t>(i)] > '9') return -1;
        id = id * 10 + (name[static_cast<std::size_t>(i)] - '0');
    }
    return id >= 130 && id <= 159 ? id : -1;
}

bool Generate(const std::string& source, const std::string& outDir) {
    const int id = IdOf(source);
    if (id < 0) return Fail(source, "the name must start with an id 130..159 and '_'");
    // A folder opens as a stream that reads nothing, and a FIFO may never end: only regular files.
    std::error_code error;
    if (!std::filesystem::is_regular_file(source, error)) return Fail(source, "not a regular file");
    std::ifstream in(source, std::ios::binary);
    if (!in) return Fail(source, "cannot be read");
    std::vector<std::string> texts(enduser::kLangTextLines);
    std::vector<bool> named(enduser::kLangTextLines, false);
    std::string row;
    int rowNumber = 0;
    while (std::getline(in, row)) {
        ++rowNumber;
        const std::string where = source + ":" + std::to_string(rowNumber);
        if (row.empty() || row[0] == '#') continue;
        if (row.find('\r') != std::string::npos) return Fail(where, "carriage return in the text");
        const std::size_t tab = row.find('\t');
        if (tab == std::string::npos || tab == 0 || tab > 3) return Fail(where, "expected <line><TAB><text>");
        int line = 0;
        for (std::size_t i = 0; i < tab; ++i) {
            if (row[i] < '0' || row[i] > '9') return Fail(where, "the line number is not a number");
            line = line * 10 + (row[i] - '0');
        }
        if (line < 1 || line > 148 || enduser::LangTextHeader(line) != nullptr) return Fail(where, "not a text line (1..148)");
        if (named[static_cast<std::size_t>(line)]) return Fail(where, "line " + std::to_string(line) + " twice");
        const std::string text = row.substr(tab + 1);
        if (text.find('\t') != std::string::npos) return Fail(where, "tab in the text");
        if (!IsUtf8(text)) return Fail(where, "not UTF-8");
        named[static_cast<std::size_t>(line)] = true;
        texts[static_cast<std::size_t>(line)] = text;
    }
    if (in.bad()) return Fail(source, "cannot be read");
    std::u16string all = u"\xFEFF";
    for (int line = 0; line < enduser::kLangTextLines; ++line) {
        const char* header = enduser::LangTextHeader(line);
        all += platform::Utf8ToUtf16(header != nullptr ? header : texts[static_cast<std::size_t>(line)]);
        all += u"\r\n";
    }
    std::string bytes;
    for (char16_t unit : all) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    const std::string target = outDir + "/langtext_" + std::to_string(id) + ".txt";
    const std::string temporary = target + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) return Fail(temporary, "cannot be written");
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) return Fail(target, "cannot be replaced");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: langtext_gen OUT_DIR SOURCE...\n";
        return 2;
    }
    bool ok = true;
    for (int i = 2; i < argc; ++i) ok = Generate(argv[i], argv[1]) && ok;
    return ok ? 0 : 1;
}
