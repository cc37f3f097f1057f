// The gate of a parsing server on a loopback listener: connections that send the token
// are handed on with what they sent after it; the others are closed at their deadline,
// at the line limit, for a wrong token, or to make room for newer ones.
#include "log_processing/parsing_server_gate.h"

#include "log/parsing_server_program_support.h"

namespace {

using namespace parsing_server_test;

const char kGreetingLine[] = "200 Quorlin Parsing Server protocol v1.0";

ParsingServerGateSettings Settings(int64_t deadlineMilliseconds, int64_t maximumLineLength, size_t maximumWaiting) {
  ParsingServerGateSettings settings;
  settings.token = "tok3n";
  settings.deadlineMilliseconds = deadlineMilliseconds;
  settings.maximumLineLength = maximumLineLength;
  settings.maximumWaiting = maximumWaiting;
  return settings;
}

// The texts joined by "|".
std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : "|") + text;
  return out;
}

TEST(ParsingServerGateTest, OnlyTheTokenLetsAConnectionThroughAndNothingAfterItIsTaken) {
  TakenPort listener;
  ParsingServerGate gate(listener.fd, Settings(60000, 64, 8));
  ASSERT_TRUE(gate.Started());
  Client wrong(listener.port);
  Client master(listener.port);
  ASSERT_TRUE(wrong.connected && master.connected);
  wrong.Send("AUTH tok3\r\n");
  // The first request arrives with the token, in one segment.
  master.Send("AUTH tok3n\r\nLOG 5\r\n");

  int handed = gate.NextConnection(60000);
  ASSERT_GE(handed, 0);
  EXPECT_EQ(master.Line(), kGreetingLine);
  EXPECT_EQ(master.Line(), "200 Authenticated");
  char request[16] = {0};
  EXPECT_EQ(read(handed, request, sizeof(request)), 7);
  EXPECT_STREQ(request, "LOG 5\r\n");
  close(handed);

  EXPECT_EQ(wrong.UntilClosed(), std::string(kGreetingLine) + "\r\n");
  EXPECT_EQ(gate.NextConnection(0), -1);
  EXPECT_EQ(Joined(gate.TakeEvents()), "Parsing server closed a connection that did not send the right token");
}

TEST(ParsingServerGateTest, SilentAndOverlongConnectionsAreClosed) {
  TakenPort listener;
  ParsingServerGate gate(listener.fd, Settings(300, 10, 8));
  ASSERT_TRUE(gate.Started());
  // Past the limit even if a line end followed.
  Client overlong(listener.port);
  overlong.Send("AUTH 0123456");
  EXPECT_EQ(overlong.UntilClosed(), std::string(kGreetingLine) + "\r\n");
  Client silent(listener.port);
  EXPECT_EQ(silent.UntilClosed(), std::string(kGreetingLine) + "\r\n");
  EXPECT_EQ(Joined(gate.TakeEvents()),
            "Parsing server closed a connection that sent a line longer than 10 bytes|"
            "Parsing server closed a connection that sent no token within 300 ms");
  // A line as long as the limit is taken.
  Client master(listener.port);
  master.Send("AUTH tok3n\r\n");
  int handed = gate.NextConnection(60000);
  EXPECT_GE(handed, 0);
  close(handed);
}

TEST(ParsingServerGateTest, ANewConnectionBeyondTheRoomClosesTheOldestWaiting) {
  TakenPort listener;
  ParsingServerGate gate(listener.fd, Settings(60000, 64, 2));
  ASSERT_TRUE(gate.Started());
  Client first(listener.port);
  EXPECT_EQ(first.Line(), kGreetingLine);
  Client second(listener.port);
  EXPECT_EQ(second.Line(), kGreetingLine);
  Client third(listener.port);
  EXPECT_EQ(third.Line(), kGreetingLine);
  EXPECT_EQ(first.UntilClosed(), "");
  EXPECT_EQ(Joined(gate.TakeEvents()),
            "Parsing server closed a connection that had waited longest, to make room for a newer one");
  third.Send("AUTH tok3n\r\n");
  int handed = gate.NextConnection(60000);
  EXPECT_GE(handed, 0);
  close(handed);
}

}  // namespace
