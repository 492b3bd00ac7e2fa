// SPDX-License-Identifier: MIT
// The loudness meter against signals whose loudness, range and true peak
// are known (the reference tones of ITU-R BS.1770 and EBU Tech 3342), and
// the gain a piece is given from them.

#include "playback/synth/engine.h"
#include "playback/synth/loudness.h"

#include <QTest>

#include <cmath>
#include <numbers>
#include <vector>

using namespace quaverly;

namespace {

constexpr int kRate = 44100;

// Stereo sine stretches, one after another: (seconds, peak amplitude).
LoudnessMeter meterOf(std::initializer_list<std::pair<double, double>> stretches, double hz = 1000, double phase = 0)
{
    LoudnessMeter meter(kRate);
    std::vector<float> samples;
    for (const auto& [seconds, amplitude] : stretches)
        for (int i = 0; i < int(seconds * kRate); ++i)
            samples.push_back(float(amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate + phase)));
    meter.add(samples.data(), samples.data(), samples.size());
    return meter;
}

} // namespace

class TestLoudness : public QObject {
    Q_OBJECT

private slots:
    void meter_data();
    void meter();
    void pieceGain_data();
    void pieceGain();
};

void TestLoudness::meter_data()
{
    QTest::addColumn<double>("lufs");
    QTest::addColumn<double>("rangeLu");
    QTest::addColumn<double>("truePeak");
    QTest::addColumn<int>("signal");
    // A 1 kHz sine at -20 dBFS on both channels reads -20 LUFS.
    QTest::newRow("1 kHz at -20 dBFS") << -20.0 << 0.0 << -20.0 << 0;
    // Tech 3342's first case: 20 s at -20 LUFS, then 20 s at -30: 10 LU.
    QTest::newRow("-20 then -30 LUFS") << -22.6 << 10.0 << -20.0 << 1;
    // A quarter of the rate at 45 degrees: the samples reach 0.71 of the
    // peak, which lies between them.
    QTest::newRow("peak between samples") << double(NAN) << 0.0 << -6.02 << 2;
    QTest::newRow("silence") << -double(INFINITY) << 0.0 << -180.0 << 3;
}

void TestLoudness::meter()
{
    QFETCH(double, lufs);
    QFETCH(double, rangeLu);
    QFETCH(double, truePeak);
    QFETCH(int, signal);
    const LoudnessMeter meter = signal == 0   ? meterOf({{10, 0.1}})
                                : signal == 1 ? meterOf({{20, 0.1}, {20, 0.0316}})
                                : signal == 2 ? meterOf({{5, 0.5}}, kRate / 4.0, std::numbers::pi / 4)
                                              : meterOf({{5, 0.0}});
    if (std::isinf(lufs))
        QVERIFY(std::isinf(meter.integratedLufs()));
    else if (!std::isnan(lufs))
        QVERIFY2(std::fabs(meter.integratedLufs() - lufs) < 0.2, qPrintable(QString::number(meter.integratedLufs())));
    QVERIFY2(std::fabs(meter.rangeLu() - rangeLu) < 0.5, qPrintable(QString::number(meter.rangeLu())));
    if (truePeak > -100)
        QVERIFY2(std::fabs(meter.truePeakDbtp() - truePeak) < 0.2, qPrintable(QString::number(meter.truePeakDbtp())));
}

// A piece is brought to the target, unless its peaks would then pass the
// ceiling by more than the allowance; a piece with nothing to measure keeps
// the default.
void TestLoudness::pieceGain_data()
{
    QTest::addColumn<double>("lufs");
    QTest::addColumn<double>("truePeak");
    QTest::addColumn<double>("gain");
    QTest::newRow("quiet, low peaks") << -33.0 << -15.0 << kTargetLufs + 33;
    QTest::newRow("loud already") << -12.0 << -1.5 << kTargetLufs + 12;
    QTest::newRow("peaks in the way") << -30.0 << -4.0 << Engine::kCeilingDbtp + kPeakAllowanceDb + 4;
    QTest::newRow("nothing measured") << -double(INFINITY) << -200.0 << Engine::kOutputGainDb;
}

void TestLoudness::pieceGain()
{
    QFETCH(double, lufs);
    QFETCH(double, truePeak);
    QFETCH(double, gain);
    QCOMPARE(pieceGainDb(lufs, truePeak), gain);
}

QTEST_GUILESS_MAIN(TestLoudness)
#include "test_loudness.moc"
