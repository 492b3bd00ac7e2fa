// SPDX-License-Identifier: MIT
#pragma once

// QSKIP alone ends the test program with status 0, and CTest reports
// "Passed" for a test that tested nothing. A test that skips through
// SKIP_TEST, and whose main is one of the two below, exits with 77 instead
// once nothing failed, which CTest reports as skipped (each such test sets
// SKIP_RETURN_CODE 77 in its CMakeLists). A failure still reports as a
// failure.

#include <QCoreApplication>
#include <QTest> // with Qt Widgets linked, QApplication too

#include <cstdio>

namespace quaverly::testing {

inline bool& anythingSkipped()
{
    static bool skipped = false;
    return skipped;
}

// The status a test program ends with: the failures QTest counted, else
// 77 when something was skipped.
inline int exitStatus(int failures)
{
    if (failures == 0 && anythingSkipped()) {
        std::printf("SKIPPED: part of this test could not run here (see SKIP above)\n");
        return 77;
    }
    return failures;
}

} // namespace quaverly::testing

#define SKIP_TEST(reason)                                                                                              \
    do {                                                                                                               \
        ::quaverly::testing::anythingSkipped() = true;                                                                 \
        QSKIP(reason);                                                                                                 \
    } while (false)

#ifdef QT_WIDGETS_LIB
#define QUAVERLY_TEST_MAIN(TestObject)                                                                                 \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        QApplication app(argc, argv);                                                                                  \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestObject test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return ::quaverly::testing::exitStatus(QTest::qExec(&test, argc, argv));                                       \
    }
#endif

#define QUAVERLY_TEST_GUILESS_MAIN(TestObject)                                                                         \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        QCoreApplication app(argc, argv);                                                                              \
        TestObject test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return ::quaverly::testing::exitStatus(QTest::qExec(&test, argc, argv));                                       \
    }
