/*
 * Table-driven checks of how the text after the colon of a listen address becomes a port number or
 * an error. The parameterized test glues each value onto "localhost:" and parses the whole, so a
 * value can break the split into host and port as well as the number itself. A separate test hands
 * a service name straight to ParsePort.
 */
#include "fnrt/server/listen_address.h"

#include <gtest/gtest.h>

#include <string>

namespace fnrt::server {
namespace {

struct PortCase {
  std::string value;  // what the port variable holds
  int port;           // expected port, or -1 when refused
  // Compared with the whole error message; left empty, and not looked at, when a port is expected.
  std::string failure;
};

class ListenAddressTest : public testing::TestWithParam<PortCase> {};

TEST_P(ListenAddressTest, ReadsPortOrRefusesWithItsText) {
  const PortCase& c = GetParam();
  const ParsedListenAddress parsed = ParseListenAddress("localhost:" + c.value);
  if (c.port < 0) {
    ASSERT_TRUE(parsed.error) << c.value;
    EXPECT_EQ(parsed.error.message(), c.failure);
  } else {
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    EXPECT_EQ(parsed.address.host, "localhost");
    EXPECT_EQ(parsed.address.port, c.port);
  }
}

// An empty value and a sign without digits both read as 0, and leading zeros are dropped. A number
// outside 0 to 65535 gives "invalid port" with its text as written, so "+65536" keeps its plus,
// while text that is no number gives "unknown port" after a "tcp/" prefix. Stray colons and
// brackets are refused with the full address in the message.
INSTANTIATE_TEST_SUITE_P(
    Values, ListenAddressTest,
    testing::Values(
        PortCase{"", 0, ""}, PortCase{"9001", 9001, ""}, PortCase{"+9001", 9001, ""},
        PortCase{"0009001", 9001, ""}, PortCase{"+", 0, ""}, PortCase{"-", 0, ""}, PortCase{"-0", 0, ""},
        PortCase{"65535", 65535, ""}, PortCase{"65536", -1, "listen tcp: address 65536: invalid port"},
        PortCase{"-1", -1, "listen tcp: address -1: invalid port"},
        PortCase{"+65536", -1, "listen tcp: address +65536: invalid port"},
        PortCase{"99999999999999999999999", -1, "listen tcp: address 99999999999999999999999: invalid port"},
        PortCase{"abc", -1, "listen tcp: address tcp/abc: unknown port"},
        PortCase{" 9001", -1, "listen tcp: address tcp/ 9001: unknown port"},
        PortCase{"9001 ", -1, "listen tcp: address tcp/9001 : unknown port"},
        PortCase{"+-1", -1, "listen tcp: address tcp/+-1: unknown port"},
        PortCase{"0x10", -1, "listen tcp: address tcp/0x10: unknown port"},
        PortCase{"1:2", -1, "listen tcp: address localhost:1:2: too many colons in address"},
        PortCase{"[1", -1, "listen tcp: address localhost:[1: unexpected '[' in address"},
        PortCase{"1]", -1, "listen tcp: address localhost:1]: unexpected ']' in address"},
        PortCase{"[1]:2", -1, "listen tcp: address localhost:[1]:2: too many colons in address"}));

TEST(ListenAddressServiceTest, KnownServiceNameReadsItsPort) {
  // Every services database names the web port.
  const ParsedPort port = ParsePort("http");
  ASSERT_FALSE(port.error) << port.error.message();
  EXPECT_EQ(port.port, 80);
}

}  // namespace
}  // namespace fnrt::server
