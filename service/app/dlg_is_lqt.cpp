/*
 * Supplies only the caption and the six text lines; the buttons, the layout and the result codes
 * come from CQuestionDialog.
 */
#include "dlg_is_lqt.h"

CDlgIsLQT::CDlgIsLQT(QWidget* parent)
    : CQuestionDialog("IMEI missing",
                      {"Your phone is not frozen", "and your IMEI was erased.",
                       "You can restore your IMEI from backup file", "which was created by 3GDovrelFU2.",
                       "File name is: yourIMEInumber.brt", "Do you want to do it?"},
                      parent) {
    setObjectName("CDlgIsLQT");
}
