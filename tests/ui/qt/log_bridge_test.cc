// Qt's messages reach the structured log through the bridge, at a real receiver.
#include <QMessageLogContext>
#include <QString>

#include <string>

#include <gtest/gtest.h>

#include "rorizuvad/ui/qt/util.h"
#include "tests/common/log_collector.h"
#include "tests/support/namespace.h"

namespace {

// Each test calls the Qt message handler directly, then reads one record back from a LogCollector
// set up beforehand and compares it with the message that went in. The parameterised test runs
// once per message type and checks the level both in the record's first byte and in its JSON text.
// The other test covers a message without source context, and also what is echoed to stdout.
struct BridgeCase {
  const char *name;
  QtMsgType type;
  int level;
  friend void PrintTo(const BridgeCase &c, std::ostream *os) { *os << c.name; }
};

class BridgeTest : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(BridgeTest, MessageArrivesWithItsLevelAndTextUnchanged) {
  rz_test::RunInPrivateMounts({false, {"/tmp"}, ""}, [] {
    setenv("LOGPRINT", "debug", 1);
    rz_test::LogCollector collector;
    // The line number 42 has to come back as "lineno": 42.
    const QMessageLogContext context("widget.cc", 42, "void Widget::paint()", "qt.widgets");
    // The text holds %d and %s, which would be altered if it were ever used as a printf format,
    // and non-ASCII letters, which must arrive as unescaped UTF-8.
    swagLogMessageHandler(GetParam().type, context, QString::fromUtf8("100%d done, größer %s"));
    const auto wire = collector.receive();
    ASSERT_TRUE(wire);
    EXPECT_EQ(static_cast<unsigned char>((*wire)[0]), GetParam().level);
    const std::string expected = "\"filename\": \"widget.cc\", \"funcname\": \"void Widget::paint()\", \"levelnum\": " +
                                 std::to_string(GetParam().level) +
                                 ", \"lineno\": 42, \"msg\": \"100%d done, größer %s\"}";
    EXPECT_NE(wire->find(expected), std::string::npos) << *wire;
  });
}

// QtSystemMsg is Qt's alias for QtCriticalMsg, so both expect 40. The value 5 lies outside the
// enum and expects level 0.
INSTANTIATE_TEST_SUITE_P(Types, BridgeTest,
                         ::testing::Values(BridgeCase{"debug", QtDebugMsg, 10}, BridgeCase{"info", QtInfoMsg, 20},
                                           BridgeCase{"warning", QtWarningMsg, 30},
                                           BridgeCase{"critical", QtCriticalMsg, 40},
                                           BridgeCase{"system", QtSystemMsg, 40}, BridgeCase{"fatal", QtFatalMsg, 50},
                                           BridgeCase{"unknown", static_cast<QtMsgType>(5), 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BridgeTest, MessageWithoutContextHasEmptyPlaceAndEchoStartsWithColon) {
  rz_test::RunInPrivateMounts({false, {"/tmp"}, ""}, [] {
    unsetenv("LOGPRINT");
    rz_test::LogCollector collector;
    const QMessageLogContext none;
    testing::internal::CaptureStdout();
    swagLogMessageHandler(QtWarningMsg, none, QStringLiteral("plain"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ": plain\n");
    const auto wire = collector.receive();
    ASSERT_TRUE(wire);
    EXPECT_NE(wire->find("\"filename\": \"\", \"funcname\": \"\", \"levelnum\": 30, \"lineno\": 0, \"msg\": \"plain\"}"),
              std::string::npos)
        << *wire;
  });
}

}  // namespace
