// SPDX-License-Identifier: MIT
// Every input that once made a fuzzer fail, and the small hostile files of
// the reliability tests (truncated, huge lengths, extreme tempos), fed again
// through the reader and then played through the real device without an
// audio output.
#include "tests/fuzz/song_checks.h"
#include "tests/support/skips.h"

#include <QDir>
#include <QTest>

#include <fstream>
#include <iterator>

using namespace quaverly;

class TestFuzzRegressions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        device_ = std::make_unique<FluidSynthDevice>(fuzzing::offlineOptions());
        QVERIFY(device_->waitUntilIdle(std::chrono::seconds(60)));
        QVERIFY2(!device_->soundFont().empty(), "no General MIDI SoundFont installed");
    }

    void replay_data()
    {
        QTest::addColumn<QString>("path");
        const QDir folder(QStringLiteral(QUAVERLY_FUZZ_REGRESSIONS));
        const auto names = folder.entryList(QDir::Files, QDir::Name);
        if (names.isEmpty())
            SKIP_TEST("no regression inputs");
        for (const QString& name : names)
            QTest::newRow(qPrintable(name)) << folder.filePath(name);
    }

    void replay()
    {
        QFETCH(QString, path);
        const std::string file = QFile::encodeName(path).toStdString();
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};

        for (const bool notesToo : {false, true}) {
            std::vector<midi::Event> setups;
            const auto result = fuzzing::parseWithSetups(bytes, setups, notesToo);
            if (result.ok) {
                const std::string problem = fuzzing::songProblem(result.song, setups, notesToo);
                QVERIFY2(problem.empty(), problem.c_str());
            } else {
                QVERIFY(!result.error.empty());
            }
        }
        const std::string problem = fuzzing::playBounded(*device_, file, 64);
        QVERIFY2(problem.empty(), problem.c_str());
    }

private:
    std::unique_ptr<FluidSynthDevice> device_;
};

QUAVERLY_TEST_GUILESS_MAIN(TestFuzzRegressions)
#include "test_fuzz_regressions.moc"
