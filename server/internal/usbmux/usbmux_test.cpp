/*
 * Runs the client against a scripted service over a loopback stream pair, and checks the message
 * coding on its own. In the stream tests a second thread plays the service: it reads the request,
 * answers with hand-written property lists and often closes its end, while the test thread blocks
 * in Connect or Listen. The service thread is joined before a result is asserted, because an early
 * return with a joinable thread would end the process. The last test leaves the pair aside and
 * picks the service address through the environment.
 */
#include "server/internal/usbmux/usbmux.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/stream_testing.h"

namespace kavrin::usbmux {
namespace {

using namespace std::chrono_literals;

// The service's end of a client connection.
struct Peer {
  // The end the test scripts; `client` owns the other.
  std::shared_ptr<base::StreamConn> mine;
  std::unique_ptr<Client> client;

  Peer() {
    auto [dialed, accepted] = base::LoopbackStreamPair();
    mine = std::move(accepted);
    client = std::make_unique<Client>(std::move(dialed));
  }

  // One request: its header and its dictionary.
  std::pair<header, plist_t> readRequest() {
    uint8_t hb[headerSize];
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
    // void functions.
    EXPECT_TRUE(mine->ReadFull(hb));
    header h = decodeHeader(std::span<const uint8_t, headerSize>(hb));
    base::Bytes body(h.Length - headerSize);
    EXPECT_TRUE(mine->ReadFull(body));
    plist_t p = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(body.data()), uint32_t(body.size()), &p);
    EXPECT_NE(p, nullptr);
    return {h, p};
  }

  // `length` is sent as given and need not match the body, so a test can announce a false size:
  // sendRaw(8, {}) claims less than a header.
  void sendRaw(uint32_t length, base::ByteView body) {
    base::Bytes m = encodeHeader({length, 1, typePlist, 0});
    m.insert(m.end(), body.begin(), body.end());
    ASSERT_TRUE(mine->Write(m));
  }
  void sendXML(const std::string& xml) {
    sendRaw(uint32_t(headerSize + xml.size()),
            base::ByteView(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
  }
};

std::string plistDoc(const std::string& dictBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictBody +
         "</dict></plist>\n";
}

std::string stringOf(plist_t dict, const char* key) {
  plist_t n = plist_dict_get_item(dict, key);
  // An absent key and a key of another type both give this marker, so a comparison fails with
  // readable output instead of a crash.
  if (!n || plist_get_node_type(n) != PLIST_STRING) return "<missing>";
  char* s = nullptr;
  plist_get_string_val(n, &s);
  std::string v = s;
  // plist_get_string_val hands over an allocated copy, which the caller frees.
  std::free(s);
  return v;
}

uint64_t uintOf(plist_t dict, const char* key) {
  plist_t n = plist_dict_get_item(dict, key);
  // Returned when the key is absent or not an integer. It differs from 0, which a request could
  // really hold.
  uint64_t v = ~0ull;
  if (n && plist_get_node_type(n) == PLIST_UINT) plist_get_uint_val(n, &v);
  return v;
}

TEST(Usbmux, HeaderLengthChecks) {
  struct Case {
    uint32_t length;
    const base::Sentinel* err;
    std::string text;
    uint32_t body;
  } cases[] = {
      {8, &errShortMessage, "usbmux: message length shorter than header: 8 < 16", 0},
      {16, nullptr, "", 0},
      {16 + 1048576, nullptr, "", 1048576},
      {16 + 1048577, &errBodyTooLarge, "usbmux: message body exceeds maximum: 1048577 > 1048576", 0},
      {0xFFFFFFFF, &errBodyTooLarge, "usbmux: message body exceeds maximum: 4294967279 > 1048576", 0},
  };
  for (const auto& c : cases) {
    auto n = bodyLength({c.length, 1, 8, 1});
    if (c.err) {
      ASSERT_FALSE(n) << c.length;
      // The error must match its sentinel as well as its text, since callers may test for either.
      EXPECT_TRUE(base::Is(n.error(), *c.err));
      EXPECT_EQ(n.error().message(), c.text);
    } else {
      ASSERT_TRUE(n) << c.length;
      EXPECT_EQ(*n, c.body);
    }
  }
}

TEST(Usbmux, EncodedMessageHasHeaderAndUnindentedDictionary) {
  auto m = encodeMessage(7, {{"MessageType", std::string("Listen")}, {"DeviceID", uint64_t(3)}});
  ASSERT_TRUE(m);
  ASSERT_GT(m->size(), headerSize);
  header h = decodeHeader(std::span<const uint8_t, headerSize>(m->data(), headerSize));
  // The length counts header and body together, measured after the tabs were removed.
  EXPECT_EQ(h.Length, m->size());
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.Type, 8u);
  EXPECT_EQ(h.Tag, 7u);
  std::string xml(m->begin() + headerSize, m->end());
  // A line break followed by a tab would be indentation left in place.
  EXPECT_EQ(xml.find("\n\t"), std::string::npos) << xml;
  // Decoding the body again shows that removing the tabs did not harm the XML.
  auto back = decodeMessage(base::ByteView(*m).subspan(headerSize));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->MessageType, "Listen");
  EXPECT_EQ(back->DeviceID, 3u);
}

TEST(Usbmux, DecodeErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"garbage", "not a plist", "usbmux decode: not a property list"},
      {"empty", "", "usbmux decode: not a property list"},
      {"array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
       "usbmux decode: top level is not a dictionary"},
      {"wrong type", plistDoc("<key>Number</key><string>3</string>"),
       "usbmux decode: Number is not an integer"},
      {"bad properties", plistDoc("<key>Properties</key><integer>1</integer>"),
       "usbmux decode: Properties is not a dictionary"},
  };
  // A present key of the wrong type must fail, not fall back to its default as an absent key does.
  for (const auto& c : cases) {
    auto m = decodeMessage(base::ByteView(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size()));
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
}

TEST(Usbmux, BinaryPropertyListsAreRead) {
  plist_t d = plist_new_dict();
  // The dictionary owns both values, so the single plist_free below releases them.
  plist_dict_set_item(d, "MessageType", plist_new_string("Detached"));
  plist_dict_set_item(d, "DeviceID", plist_new_uint(12));
  char* bin = nullptr;
  uint32_t n = 0;
  plist_to_bin(d, &bin, &n);
  plist_free(d);
  auto m = decodeMessage(base::ByteView(reinterpret_cast<const uint8_t*>(bin), n));
  // Freed only after decoding, because the view passed to decodeMessage points into this buffer.
  plist_to_bin_free(bin);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->MessageType, "Detached");
  EXPECT_EQ(m->DeviceID, 12u);
}

TEST(Usbmux, ConnectSwapsThePortAndReturnsTheTunnel) {
  Peer p;
  // The service needs its own thread: Connect does not return until the reply is there.
  std::thread service([&] {
    auto [h, req] = p.readRequest();
    EXPECT_EQ(h.Tag, 1u);  // the first request on a connection
    EXPECT_EQ(stringOf(req, "MessageType"), "Connect");
    EXPECT_EQ(uintOf(req, "DeviceID"), 5u);
    // 4445 is 0x115D: the low byte of the number is 0x11, the high byte 0x5D.
    EXPECT_EQ(uintOf(req, "PortNumber"), 0x5D11u);
    EXPECT_EQ(stringOf(req, "ProgName"), "kavrin");
    plist_free(req);
    p.sendXML(plistDoc("<key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer>"));
    // Sent straight after the reply, so these bytes may already be waiting when Connect reads it.
    // They must reach the tunnel, not be swallowed with the reply.
    ASSERT_TRUE(p.mine->Write(base::Bytes{'h', 'i'}));
  });
  auto tunnel = p.client->Connect(5, 4445);
  service.join();
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  uint8_t buf[2];
  // Reads through the returned stream, which proves it is the connection the service wrote to.
  ASSERT_TRUE((*tunnel)->ReadFull(buf));
  EXPECT_EQ(buf[0], 'h');
}

TEST(Usbmux, ConnectRefusedAndBrokenReplies) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> reply;
    std::string want;
  } cases[] = {
      {"refused",
       [](Peer& p) {
         p.sendXML(
             plistDoc("<key>MessageType</key><string>Result</string><key>Number</key><integer>3</integer>"));
       },
       "usbmux connect: error code 3"},
      {"short header", [](Peer& p) { p.sendRaw(8, {}); },
       "usbmux connect result: usbmux: message length shorter than header: 8 < 16"},
      {"closed", [](Peer& p) { p.mine->Close(); }, "usbmux connect result: EOF"},
  };
  for (const auto& c : cases) {
    Peer p;
    std::thread service([&] {
      // Takes the request off the stream before replying, so the failure comes from the reply and
      // not from the send.
      plist_free(p.readRequest().second);
      c.reply(p);
    });
    auto r = p.client->Connect(1, 4445);
    service.join();
    ASSERT_FALSE(r) << c.name;
    // The prefix tells the stages apart: "usbmux connect:" for a code the service returned,
    // "usbmux connect result:" for a reply that could not be read.
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(networkPort(0x1234), 0x3412);
}

TEST(Usbmux, ListenHandsOverEventsInOrder) {
  Peer p;
  std::thread service([&] {
    auto [h, req] = p.readRequest();
    EXPECT_EQ(stringOf(req, "MessageType"), "Listen");
    EXPECT_EQ(stringOf(req, "ClientVersionString"), "kavrin");
    EXPECT_EQ(stringOf(req, "ProgName"), "kavrin");
    plist_free(req);
    // No Number: success.
    p.sendXML(plistDoc("<key>MessageType</key><string>Result</string>"));
    // The two device numbers differ on purpose, 99 outside and 4 inside Properties, to show which
    // one is used.
    p.sendXML(plistDoc(
        "<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>99</integer>"
        "<key>Properties</key><dict><key>SerialNumber</key><string>udid-1</string>"
        "<key>ConnectionType</key><string>USB</string><key>DeviceID</key><integer>4</integer></dict>"));
    // A type the client has no rule for is still handed on.
    p.sendXML(
        plistDoc("<key>MessageType</key><string>Paired</string><key>DeviceID</key><integer>4</integer>"));
    p.sendXML(
        plistDoc("<key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>4</integer>"));
    // Listen has no normal end, so closing here is what makes it return, with EOF.
    p.mine->Close();
  });
  std::vector<DeviceEvent> got;
  // The handler runs inside Listen on this thread, so `got` needs no lock.
  auto r = p.client->Listen([&](const DeviceEvent& e) { got.push_back(e); });
  service.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().message();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Type, "Attached");
  EXPECT_EQ(got[0].DeviceID, 4u);  // from Properties, not the top level
  EXPECT_EQ(got[0].SerialNumber, "udid-1");
  EXPECT_EQ(got[0].ConnType, "USB");
  EXPECT_EQ(got[1].Type, "Paired");
  EXPECT_EQ(got[2].Type, "Detached");
  EXPECT_EQ(got[2].DeviceID, 4u);
  EXPECT_EQ(got[2].SerialNumber, "");
}

TEST(Usbmux, NulByteInAnEventStringEndsNothing) {
  Peer p;
  // The explicit length keeps the NUL byte; built from the literal alone, the string would stop at
  // "ab".
  const std::string udid("ab\0cd", 5);
  const std::string type("USB\0", 4);
  const std::string kind("Detac\0hed", 9);
  std::thread service([&] {
    plist_free(p.readRequest().second);
    p.sendXML(plistDoc("<key>MessageType</key><string>Result</string>"));
    p.sendXML(plistDoc("<key>MessageType</key><string>Attached</string><key>Properties</key><dict>"
                       "<key>SerialNumber</key><string>" +
                       udid + "</string><key>ConnectionType</key><string>" + type +
                       "</string><key>DeviceID</key><integer>4</integer></dict>"));
    p.sendXML(plistDoc("<key>MessageType</key><string>" + kind +
                       "</string><key>DeviceID</key><integer>4</integer>"));
    // A plain event after the odd ones shows that the listener still runs and is at a message
    // boundary.
    p.sendXML(
        plistDoc("<key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>5</integer>"));
    p.mine->Close();
  });
  std::vector<DeviceEvent> got;
  auto r = p.client->Listen([&](const DeviceEvent& e) { got.push_back(e); });
  service.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().message();
  ASSERT_EQ(got.size(), 3u);
  // The strings keep their length and the NUL byte (what follows it the
  // XML reader does not keep), so none passes for a text it is not.
  EXPECT_EQ(got[0].Type, "Attached");
  EXPECT_EQ(got[0].SerialNumber.size(), udid.size());
  EXPECT_EQ(got[0].SerialNumber.substr(0, 3), udid.substr(0, 3));
  // The NUL is the last byte here, so the whole value can be compared.
  EXPECT_EQ(got[0].ConnType, type);
  EXPECT_EQ(got[0].DeviceID, 4u);
  EXPECT_EQ(got[1].Type.size(), kind.size());
  // Cut at the NUL the type would read "Detac"; kept whole, it must still not equal the real event
  // name.
  EXPECT_NE(got[1].Type, "Detached");
  EXPECT_EQ(got[2].Type, "Detached");
  EXPECT_EQ(got[2].DeviceID, 5u);
}

TEST(Usbmux, ListenFailures) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> after;
    std::string want;
  } cases[] = {
      {"error code",
       [](Peer& p) {
         p.sendXML(
             plistDoc("<key>MessageType</key><string>Result</string><key>Number</key><integer>3</integer>"));
       },
       "usbmux listen: error code 3"},
      {"oversized event",
       [](Peer& p) {
         p.sendXML(plistDoc("<key>MessageType</key><string>Result</string>"));
         // No body follows the header. The client must refuse on the length alone, since waiting
         // for the body would not give this error.
         p.sendRaw(16 + 1048577, {});
       },
       "usbmux: message body exceeds maximum: 1048577 > 1048576"},
      {"undecodable event",
       [](Peer& p) {
         p.sendXML(plistDoc("<key>MessageType</key><string>Result</string>"));
         p.sendXML("<plist");
       },
       "usbmux decode: not a property list"},
  };
  for (const auto& c : cases) {
    Peer p;
    std::thread service([&] {
      plist_free(p.readRequest().second);
      c.after(p);
    });
    auto r = p.client->Listen([](const DeviceEvent&) {});
    service.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(Usbmux, BodyOfExactlyOneMebibyteIsRead) {
  Peer p;
  std::string head = plistDoc("<key>MessageType</key><string>Result</string><key>Pad</key><string>");
  // Cuts off the closing tags that plistDoc added, leaving the Pad string open for the filler.
  head = head.substr(0, head.find("</dict>"));
  std::string tail = "</string></dict></plist>";
  // The filler takes what head and tail leave of the limit, so the document is exactly 1048576
  // bytes and its header announces 1048592.
  std::string xml = head + std::string(maxBodySize - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(xml.size(), maxBodySize);
  std::thread service([&] {
    plist_free(p.readRequest().second);
    // Written from the service thread while Listen reads, so a message larger than the stream's
    // buffers cannot stall the test.
    p.sendXML(xml);
    p.mine->Close();
  });
  auto r = p.client->Listen([](const DeviceEvent&) {});
  service.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().message();  // the reply itself was fine
}

TEST(Usbmux, CloseEndsABlockedListen) {
  Peer p;
  // Unlike the other listeners' peers, this one does not close its end, so only the client's own
  // Close can end the wait.
  std::thread service([&] {
    plist_free(p.readRequest().second);
    p.sendXML(plistDoc("<key>MessageType</key><string>Result</string>"));
  });
  std::thread closer([&] {
    // Ensures the request was read and the reply written before the client is closed.
    service.join();
    // Gives Listen time to block in its next read. Should it be slower, it meets a closed stream
    // and still fails, so the result does not depend on the timing.
    std::this_thread::sleep_for(20ms);
    p.client->Close();
  });
  auto r = p.client->Listen([](const DeviceEvent&) {});
  closer.join();
  EXPECT_FALSE(r);
}

// Gives each test a scratch directory for socket files and clears the address variable afterwards,
// so a later test does not inherit it.
class ServiceAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("usbmux-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

TEST_F(ServiceAddressTest, EnvironmentChoosesTheService) {
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  EXPECT_EQ(serviceAddress(), defaultServiceAddress());
  auto path = (dir / "mux").string();
  ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + path).c_str(), 1);
  EXPECT_EQ(serviceAddress(), "UNIX:" + path);
  // Nothing listens at this path yet, so the probe, WaitForSocket and Dial must all fail.
  EXPECT_FALSE(SocketAvailable());
  auto w = WaitForSocket();
  ASSERT_FALSE(w);
#ifdef _WIN32
  EXPECT_EQ(
      w.error().message(),
      "Apple Mobile Device Service not found (install iTunes or Apple Devices from the Microsoft Store)");
#else
  EXPECT_EQ(w.error().message(),
            "usbmuxd not found (install it on Debian or Ubuntu with: sudo apt install usbmuxd)");
#endif
  auto d = Client::Dial();
  ASSERT_FALSE(d);
  // Checks that the text begins with the prefix; the cause after it is left open because it comes
  // from the stream layer.
  EXPECT_EQ(d.error().message().rfind("usbmux: ", 0), 0u) << d.error().message();

  // From here the same path has a listener, so the three calls that just failed must succeed. The
  // test itself accepts no connection.
  auto l = base::StreamListener::ListenUnix(path);
  ASSERT_TRUE(l);
  EXPECT_TRUE(SocketAvailable());
  EXPECT_TRUE(WaitForSocket());
  EXPECT_TRUE(Client::Dial());

  // "host:port" reaches a TCP service.
  auto tcp = base::StreamListener::ListenTCP(*base::NetAddr::Parse("127.0.0.1:0"));
  // Port 0 lets the system pick a free port, so the variable is set from the address the listener
  // reports.
  ASSERT_TRUE(tcp);
  ::setenv("USBMUXD_SOCKET_ADDRESS", (*tcp)->Addr().String().c_str(), 1);
  EXPECT_TRUE(Client::Dial());
}

}  // namespace
}  // namespace kavrin::usbmux
