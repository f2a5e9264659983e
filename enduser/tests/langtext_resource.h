#pragma once
// A language's LANGTEXT file as the program carries it (":/langtext/<id>"), read the test's own way.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

#include <cstdint>

#include "enduser/language.h"

namespace enduser_test {

inline QByteArray LangTextBytes(int id) {
    QFile file(QStringLiteral(":/langtext/%1").arg(id));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << id;
    return file.readAll();
}

inline enduser::LangText LangTextOf(int id) {
    const QByteArray bytes = LangTextBytes(id);
    enduser::LangText text;
    EXPECT_TRUE(enduser::ParseLangText(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                       static_cast<std::size_t>(bytes.size()), text))
        << id;
    return text;
}

}  // namespace enduser_test
