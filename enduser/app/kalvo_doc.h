#pragma once
// The program's document: it holds nothing, and a file named on the command line is not read.
class CKalvoDoc {
public:
    bool OnNewDocument() { return true; }
};
