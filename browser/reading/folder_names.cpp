// SPDX-License-Identifier: MIT
#include "browser/reading/folder_names.h"

#include "browser/reading/reader_protocol.h"
#include "process/path_text.h"

#include <QFile>

#include <filesystem>

namespace quaverly::folders {

namespace {

// Characters that a reader would not see as they are, or that would change
// how the rest of the name reads.
bool hidden(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:      // C0 and C1 controls: tab, newline, escape...
    case QChar::Other_Format:       // bidirectional marks and overrides, zero-width characters
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_PrivateUse:
    case QChar::Other_Surrogate:
        return true;
    default:
        break;
    }
    // Blanks other than the plain space look like it but are not.
    return c != U' ' && QChar::category(c) == QChar::Separator_Space;
}

} // namespace

std::string currentFolder()
{
    std::error_code error;
    const auto path = std::filesystem::current_path(error);
    if (error || path.empty())
        return "/";
    return absolutePath(path.string());
}

std::string absolutePath(const std::string& path)
{
    std::filesystem::path full(path);
    if (full.is_relative())
        full = std::filesystem::path(currentFolder()) / full;
    std::string text = full.lexically_normal().string();
    // "//" at the start means nothing special on Linux.
    while (text.size() > 1 && text[0] == '/' && text[1] == '/')
        text.erase(0, 1);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text.empty() ? "/" : text;
}

std::string parentFolder(const std::string& path)
{
    return path_text::parent(path);
}

std::string childPath(const std::string& folder, std::string_view name)
{
    return path_text::child(folder, name);
}

bool holds(std::string_view folder, std::string_view path)
{
    return path_text::holds(folder, path);
}

bool isMidiName(std::string_view name)
{
    return reader_protocol::isMidiName(name);
}

std::string foldedName(std::string_view bytes)
{
    bool ascii = true;
    for (const char c : bytes)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
        return {};
    return QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())))
        .toCaseFolded()
        .toStdString();
}

QString displayName(std::string_view bytes)
{
    const QString decoded = QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    const QList<uint> characters = decoded.toUcs4();
    bool plain = true;
    for (const uint c : characters)
        plain = plain && !hidden(c);
    if (plain)
        return decoded;
    QString shown;
    for (const uint c : characters) {
        if (!hidden(c)) {
            shown += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
            continue;
        }
        const int digits = c > 0xFFFF ? 8 : 4;
        shown += (digits == 8 ? QStringLiteral("\\U") : QStringLiteral("\\u"))
            + QString::number(c, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
    }
    return shown;
}

} // namespace quaverly::folders
