#include "kalvo_test_texts.h"

#include <initializer_list>
#include <mutex>
#include <utility>

#include "enduser/ui_shared.h"

namespace kalvotest {

namespace {

using Lines = std::initializer_list<std::pair<int, const char*>>;

const Lines kEnglish = {
    {3, "License agreements"},
    {4, "Agree"},
    {5, "Disagree"},
    {6, "You tried to end the update prematurely."},
    {7, "Unfortunately this is not possible."},
    {8, "Please still be patient."},
    {12, "Continue"},
    {14, "Cancel"},
    {88, "Zelq-VELMORA Enduser Agreement"},
    {90, "This program replaces the software of your mobile phone"},
    {91, "with the version it carries. Use it only for that model."},
    {92, "Keep the phone connected and the PC switched on until"},
    {93, "the update has finished. Data in the phone may be erased."},
    {94, "Back up your contacts, messages and pictures first."},
    {96, "Follow the software's instructions precisely because otherwise you"},
    {97, "can damage your mobile phone. Zelq-Velmora is not liable for damages"},
    {98, "that result from the disregard of this advice!"},
    {100, "The conditions of use are in \"License.txt\""},
    {101, "on the CD-ROM or in the internet."},
};

const Lines kHebrew = {
    {3, "הסכמי רישיון"},
    {4, "מסכים"},
    {5, "לא מסכים"},
    {6, "ניסית לסיים את העדכון מוקדם מדי."},
    {7, "לצערנו הדבר אינו אפשרי."},
    {8, "אנא המתן בסבלנות."},
    {12, "המשך"},
    {14, "ביטול"},
    {88, "הסכם משתמש הקצה של Zelq-VELMORA"},
    {90, "תוכנה זו מחליפה את תוכנת הטלפון הנייד שלך"},
    {91, "בגרסה שהיא נושאת. השתמש בה רק עבור דגם זה."},
    {92, "השאר את הטלפון מחובר ואת המחשב דולק"},
    {93, "עד לסיום העדכון. נתונים בטלפון עלולים להימחק."},
    {94, "גבה תחילה את אנשי הקשר, ההודעות והתמונות."},
    {96, "פעל בדיוק לפי הוראות התוכנה, אחרת אתה"},
    {97, "עלול לגרום נזק לטלפון. Zelq-Velmora אינה אחראית לנזקים"},
    {98, "הנובעים מהתעלמות מעצה זו!"},
    {100, "תנאי השימוש נמצאים בקובץ \"License.txt\""},
    {101, "בתקליטור או באינטרנט."},
};

const Lines kChinese = {
    {3, "许可协议"},
    {4, "同意"},
    {5, "不同意"},
    {6, "您试图提前结束更新。"},
    {7, "很遗憾，这是不可能的。"},
    {8, "请耐心等待。"},
    {12, "继续"},
    {14, "取消"},
    {88, "Zelq-VELMORA 最终用户协议"},
    {90, "本程序用其携带的版本替换您手机中的软件。"},
    {91, "请仅将其用于对应的手机型号。"},
    {92, "在更新完成之前，请保持手机连接并且电脑开启。"},
    {93, "更新可能会删除手机中存储的数据。"},
    {94, "开始之前，请先备份联系人、短信和图片。"},
    {96, "请严格按照软件的说明操作，否则可能"},
    {97, "损坏您的手机。Zelq-Velmora 对因不遵守"},
    {98, "此建议而造成的损失不承担任何责任！"},
    {100, "使用条款见 \"License.txt\""},
    {101, "（光盘上或互联网上）。"},
};

struct LookData {
    Look look;
    const char* name;
    int languageId;
    int charset;
    const char* face;
    const Lines& lines;
};

const LookData kData[] = {
    {Look::English, "english", 140, 0, "Liberation Sans", kEnglish},
    {Look::Hebrew, "hebrew", 145, 177, "Noto Sans Hebrew", kHebrew},
    {Look::Chinese, "chinese", 134, 134, "Noto Sans CJK SC", kChinese},
};

const LookData& Data(Look look) {
    for (const LookData& data : kData) {
        if (data.look == look) return data;
    }
    return kData[0];
}

}  // namespace

const char* LookName(Look look) { return Data(look).name; }
int LookLanguageId(Look look) { return Data(look).languageId; }

void SetTexts(enduser::UiShared& shared, Look look) {
    const LookData& data = Data(look);
    std::lock_guard<std::mutex> lock(shared.stringsLock);
    shared.langText = enduser::LangText();
    for (const auto& [line, text] : data.lines) shared.langText.Set(line, text);
    shared.charset = data.charset;
    shared.fontFace = data.face;
}

bool LookForLanguage(int languageId, Look& look) {
    for (const LookData& data : kData) {
        if (data.languageId == languageId) {
            look = data.look;
            return true;
        }
    }
    return false;
}

}  // namespace kalvotest
