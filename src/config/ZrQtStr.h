// Qt texts to the suite's UTF-8 byte strings.
#pragma once

#include <QString>

#include <string>

// The UTF-8 bytes of `text` up to its first NUL character: the suite's
// strings are C strings at heart, so nothing after a NUL may travel on.
inline std::string QtToZrStr(const QString& text)
{
    const int nul = text.indexOf(QChar(u'\0'));
    const QByteArray utf8 = (nul < 0 ? text : text.left(nul)).toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}
