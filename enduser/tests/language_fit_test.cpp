// Every shown line of every language fits the place it is painted in, measured in the UI font that
// the language's character set gets.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "enduser/language.h"
#include "enduser/ui_shared.h"
#include "langtext_resource.h"
#include "language_ui.h"

namespace {

using enduser::LangText;

// A version text as long as the engine reports them.
constexpr const char* kVersion = "SVN.12345";

// One spot on the screen and the text that has to fit in it. Negative entries in lines stand for
// values filled in at run time: -1 for a port, -2 for a version. The first entry must be a real
// line number, since the test looks it up for its messages.
struct Place {
    const char* what;
    std::vector<int> lines;  // joined by single blanks, as the pages join them
    int cellHeight;
    int room;                // pixels
};

// Rooms: centred lines get twice their distance to the nearer edge; labels and buttons their frames.
const std::vector<Place>& Places() {
    static const std::vector<Place> places = [] {
        // For centred text the room is twice the shorter side. The agreement title at x 215 of 438
        // has 215 pixels to the left and 223 to the right, so it gets 430.
        std::vector<Place> all = {
            {"language prompt at x 145", {2}, 16, 290},
            {"agreement title at x 215 of 438", {3}, 16, 430},
            {"agree label in its hit area", {4}, 16, 75},
            {"disagree label in its hit area", {5}, 16, 75},
            {"continue button of the agreement", {12}, 16, 73},
            {"close dialog button", {14}, 16, 73},
            {"page 7 port line", {30, -1}, 16, 440},
            {"page 9 phone version", {103, -2}, 16, 440},
            {"page 9 package version", {104, -2, 105}, 16, 440},
            {"page 8 version line", {106, -2, 107}, 16, 440},
            {"end page newer version", {109, -2}, 16, 440},
        };
        // These loops add one place per line number, because each of these lines is painted on its
        // own.
        for (int line : {6, 7, 8}) all.push_back({"close dialog line at x 180 of 360", {line}, 16, 360});
        for (int line : {11, 13, 15, 16}) all.push_back({"painted button", {line}, 16, 76});
        for (int line : {22, 23, 24, 25, 42, 43, 44}) all.push_back({"page line at x 145", {line}, 16, 290});
        for (int line : {146, 147, 148}) all.push_back({"warning line at x 125", {line}, 16, 250});
        for (int line : {17, 19, 20, 21, 27, 31, 32, 36, 37, 38, 50, 58, 108, 110, 111, 140, 141, 142, 143, 144, 145})
            all.push_back({"page line at x 220", {line}, 16, 440});
        for (int line = 113; line <= 138; ++line) all.push_back({"message line at x 220", {line}, 16, 440});
        for (int line = 88; line <= 101; ++line) all.push_back({"agreement line in the text box", {line}, 14, 406});
        return all;
    }();
    return places;
}

QString Joined(const LangText& text, const std::vector<int>& lines) {
    QStringList parts;
    for (int line : lines) {
        // The port brings its own blanks, so the joined text has two before it and one after. The
        // measured width includes them all.
        if (line == -1) parts << QStringLiteral(" COM99 ");
        else if (line == -2) parts << QString::fromLatin1(kVersion);
        else parts << QString::fromStdString(text.Get(line));
    }
    return parts.join(QLatin1Char(' '));
}

// One result per language and place, kept so that the widths can be ranked once everything is
// measured.
struct Measured {
    int id;
    const char* what;
    int line;
    int width;
    int room;
};

// Measures every place in every language. A line that is too wide does not stop the run, so one
// pass reports all of them.
TEST(LanguageFit, EveryShownLineFitsItsPlace) {
    std::vector<Measured> all;
    for (int id = enduser::kFirstLanguageId; id <= enduser::kLastLanguageId; ++id) {
        const LangText text = enduser_test::LangTextOf(id);
        enduser::UiShared shared;
        {
            std::lock_guard<std::mutex> lock(shared.stringsLock);
            // The font depends on the charset as well as on the face, so each language is measured
            // with its own charset while the face stays the same.
            shared.charset = enduser::FindLanguage(id)->charset;
            shared.fontFace = "Liberation Sans";  // what a Western system starts with
        }
        for (const Place& place : Places()) {
            const QFontMetrics metrics(enduser::UiFont(shared, place.cellHeight));
            const int width = metrics.horizontalAdvance(Joined(text, place.lines));
            all.push_back({id, place.what, place.lines.front(), width, place.room});
            EXPECT_LE(width, place.room) << "language " << id << ", line " << place.lines.front() << " ("
                                         << place.what << "): " << text.Get(place.lines.front());
        }
    }
    // The tightest places, for whoever edits the texts next.
    std::sort(all.begin(), all.end(), [](const Measured& a, const Measured& b) {
        // Orders by width divided by room, largest first, cross-multiplied to stay in whole
        // numbers. 70 of 76 px comes before 400 of 440 px, because 70 * 440 = 30800 exceeds 400 *
        // 76 = 30400.
        return a.width * b.room > b.width * a.room;
    });
    // Prints at most twelve results, or fewer when the list is shorter.
    for (std::size_t i = 0; i < std::min<std::size_t>(all.size(), 12); ++i) {
        std::printf("tight: language %d line %d (%s): %d of %d px\n", all[i].id, all[i].line, all[i].what,
                    all[i].width, all[i].room);
    }
}

// The pixel size is smaller than the cell height: 16 gives 14 and 14 gives 12. The charset decides
// the first family, and the shared face does not replace it: charset 0 starts with Liberation Sans
// although DejaVu Sans is set.
TEST(LanguageFit, UiFontHeightsAndFaces) {
    struct Case {
        int charset;
        int cellHeight;
        int pixelSize;
        const char* family;
    };
    const Case cases[] = {
        {0, 16, 14, "Liberation Sans"},   {0, 14, 12, "Liberation Sans"},   {134, 16, 14, "Noto Sans CJK SC"},
        {136, 16, 14, "Noto Sans CJK TC"}, {178, 16, 14, "Noto Sans Arabic"}, {222, 14, 12, "Noto Sans Thai"},
        {177, 16, 14, "Liberation Sans"},
    };
    for (const Case& c : cases) {
        enduser::UiShared shared;
        {
            std::lock_guard<std::mutex> lock(shared.stringsLock);
            shared.charset = c.charset;
            shared.fontFace = "DejaVu Sans";
        }
        const QFont font = enduser::UiFont(shared, c.cellHeight);
        EXPECT_EQ(font.pixelSize(), c.pixelSize) << c.charset;
        EXPECT_EQ(font.weight(), QFont::Normal);
        // value(0) yields an empty string for an empty list, so a font without families fails the
        // comparison instead of reading out of range.
        EXPECT_EQ(font.families().value(0).toStdString(), c.family) << c.charset;
        // The shared face must still be somewhere in the list, behind the family that the charset
        // puts first.
        EXPECT_TRUE(font.families().contains(QStringLiteral("DejaVu Sans")));
    }
}

}  // namespace
