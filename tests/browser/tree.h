// SPDX-License-Identifier: MIT
#pragma once

// Builds folders and files with exact byte names for the browser tests.

#include "tests/support/midi_writer.h"

#include <QStringList>
#include <QAbstractItemModel>

#include <filesystem>
#include <fstream>
#include <string>

namespace quaverly::testing {

inline void makeFolder(const std::string& path)
{
    std::filesystem::create_directories(std::filesystem::path(path));
}

inline void makeFile(const std::string& path, const std::string& content = "x")
{
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readAll(const std::string& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The texts a list shows, top to bottom.
inline QStringList shownRows(const QAbstractItemModel* model)
{
    QStringList rows;
    for (int row = 0; row < model->rowCount(); ++row)
        rows << model->index(row, 0).data().toString();
    return rows;
}

} // namespace quaverly::testing
