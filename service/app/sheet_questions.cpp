/*
 * Each constructor only hands its fixed wording and the parent to the inherited CQuestionDialog
 * constructor, so the two questions differ in text alone.
 */
#include "sheet_questions.h"

CSoftMismatch::CSoftMismatch(QWidget* parent)
    : CSheetQuestion("Software mismatch!",
                     {"Your new software does not contain full information", "Do you want to download it?"}, parent) {}

CUniniNVDlg::CUniniNVDlg(QWidget* parent)
    : CSheetQuestion("Uninitialized NV-Items",
                     {"You have to many uninitialized NV-Items", " on your phone", "Do you want to perform download ?"},
                     parent) {}
