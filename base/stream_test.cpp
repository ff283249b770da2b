/*
 * Runs real Unix and loopback TCP sockets through dialling, transfer, deadlines, closing and
 * failed dials. Accept blocks, so it runs on a helper thread, which is joined before the test uses
 * the server connection stored there.
 */
#include "base/stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// The process id keeps test processes that run at the same time from sharing a socket file.
std::string tempSocketPath() {
  return (std::filesystem::temp_directory_path() / ("kavrin-stream-" + std::to_string(::getpid()) + ".sock"))
      .string();
}

TEST(StreamTest, UnixRoundTripEOFAndDeadline) {
  std::string path = tempSocketPath();
  auto l = StreamListener::ListenUnix(path);
  ASSERT_TRUE(l) << l.error().message();
  std::unique_ptr<StreamConn> server;
  std::thread accept([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    server = std::move(*c);
  });
  auto client = StreamConn::Dial("unix:" + path, 1s);
  ASSERT_TRUE(client) << client.error().message();
  accept.join();

  const uint8_t msg[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE((*client)->Write(msg));
  uint8_t got[5];
  ASSERT_TRUE(server->ReadFull(got));
  EXPECT_EQ(got[4], 5);

  // This deadline has passed by the time Read checks it and no bytes are queued, so the read times
  // out; clearing it lets later reads wait again.
  server->SetReadDeadline(std::chrono::steady_clock::now());
  auto t = server->Read(got);
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrTimeout));
  server->SetReadDeadline(std::nullopt);

  // Three bytes, then the end: ReadFull of five ends unexpectedly; then EOF.
  ASSERT_TRUE((*client)->Write(ByteView(msg, 3)));
  (*client)->Close();
  auto r = server->ReadFull(got);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF));
  auto e = server->Read(got);
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrEOF));
}

TEST(StreamTest, CloseWakesABlockedReaderAndAccept) {
  auto l = StreamListener::ListenTCP(*NetAddr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l);
  // The listener was bound to port 0, so the port to dial is known only from Addr().
  auto addr = (*l)->Addr();
  std::unique_ptr<StreamConn> server;
  std::thread accept([&] { server = std::move(*(*l)->Accept()); });
  auto client = StreamConn::DialTCP(addr.String(), 1s);
  ASSERT_TRUE(client) << client.error().message();
  accept.join();
  (*client)->SetNoDelay();

  std::thread reader([&] {
    uint8_t b[4];
    auto r = server->Read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrClosed));
  });
  // Close may run before or after the reader blocks; both orders must end in ErrClosed.
  server->Close();
  reader.join();

  std::thread acceptor([&] {
    auto r = (*l)->Accept();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrClosed));
  });
  (*l)->Close();
  acceptor.join();
}

TEST(StreamTest, DialFailures) {
  EXPECT_FALSE(StreamConn::Dial("/nonexistent/kavrin.sock", 1s));
  EXPECT_FALSE(StreamConn::DialTCP("127.0.0.1", 1s));  // no port
  auto l = StreamListener::ListenTCP(*NetAddr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l);
  uint16_t port = (*l)->Addr().port();
  // Destroying the listener, not just closing it, is what releases the descriptor on Linux, so the
  // port then refuses connections.
  l->reset();  // nothing listens there any more
  EXPECT_FALSE(StreamConn::DialTCP(fmt::format("127.0.0.1:{}", port), 1s));
}

}  // namespace
}  // namespace base
