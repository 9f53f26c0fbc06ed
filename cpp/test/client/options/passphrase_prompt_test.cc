#include "client/options/passphrase_prompt.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace norvane {
namespace {

// A pseudo terminal: the test types on the master side, the code under test reads the slave.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    }
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  bool EchoIsOn() const {
    termios settings;
    return tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }
  // What the terminal has shown so far, without waiting.
  std::string Shown() const {
    const int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    std::string shown;
    char buffer[256];
    ssize_t n;
    while ((n = read(master_, buffer, sizeof(buffer))) > 0) shown.append(buffer, n);
    fcntl(master_, F_SETFL, flags);
    return shown;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Reads `expected.size()` bytes from `fd`, blocking.
std::string ReadExactly(int fd, size_t size) {
  std::string text;
  char c;
  while (text.size() < size && read(fd, &c, 1) == 1) text += c;
  return text;
}

TEST(PassphrasePromptTest, ReadsTheLineWithEchoOffAndRestoresTheTerminal) {
  PseudoTerminal terminal;
  ASSERT_GE(terminal.slave(), 0);
  ASSERT_TRUE(terminal.EchoIsOn());
  int output[2];
  ASSERT_EQ(pipe(output), 0);

  const std::string prompt = "Enter it now:";
  std::string passphrase = "old";
  bool asked = false;
  std::thread reader([&] {
    asked = PromptAndReadLineOnTerminal(terminal.slave(), output[1], prompt, &passphrase);
  });
  // The prompt appears only once echo is off.
  EXPECT_EQ(ReadExactly(output[0], prompt.size() + 1), prompt + "\n");
  EXPECT_FALSE(terminal.EchoIsOn());
  const std::string typed = "hunter2 with blanks\n";
  ASSERT_EQ(write(terminal.master(), typed.data(), typed.size()),
            static_cast<ssize_t>(typed.size()));
  reader.join();

  EXPECT_TRUE(asked);
  EXPECT_EQ(passphrase, "hunter2 with blanks");
  EXPECT_TRUE(terminal.EchoIsOn());
  EXPECT_EQ(terminal.Shown().find("hunter2"), std::string::npos);
  EXPECT_EQ(ReadExactly(output[0], 1), "\n");  // the line end the user typed is shown
  close(output[0]);
  close(output[1]);
}

TEST(PassphrasePromptTest, EndOfInputEndsTheLine) {
  PseudoTerminal terminal;
  ASSERT_GE(terminal.slave(), 0);
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  std::string passphrase = "old";
  bool asked = false;
  std::thread reader(
      [&] { asked = PromptAndReadLineOnTerminal(terminal.slave(), output[1], "?", &passphrase); });
  EXPECT_EQ(ReadExactly(output[0], 2), "?\n");
  // ^D hands over "abc" without a line end; a second ^D is the end of input.
  const std::string typed = "abc\x04\x04";
  ASSERT_EQ(write(terminal.master(), typed.data(), typed.size()),
            static_cast<ssize_t>(typed.size()));
  reader.join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(passphrase, "abc");
  EXPECT_TRUE(terminal.EchoIsOn());
  close(output[0]);
  close(output[1]);
}

TEST(PassphrasePromptTest, NoTerminalNoPrompt) {
  int input[2];
  int output[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(output), 0);
  ASSERT_EQ(write(input[1], "secret\n", 7), 7);
  std::string passphrase = "-";
  EXPECT_FALSE(PromptAndReadLineOnTerminal(input[0], output[1], "Enter it now:", &passphrase));
  EXPECT_EQ(passphrase, "-");
  close(output[1]);
  char c;
  EXPECT_EQ(read(output[0], &c, 1), 0);  // nothing was written
  EXPECT_EQ(read(input[0], &c, 1), 1);   // nothing was read
  for (int fd : {input[0], input[1], output[0]}) close(fd);
}

}  // namespace
}  // namespace norvane
