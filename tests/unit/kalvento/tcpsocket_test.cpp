#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kalvento/tcpsocket.h"
#include "testutil.h"

using Kalvento::ByteArray;
using Kalvento::TcpSocket;

namespace {

// A listener on 127.0.0.1 at the socket's fixed port. Another program may
// hold the port for a while; wait for it, skip when it never frees.
int listenOnFixedPort()
{
    int fd = -1;
    zirvotest::waitFor([&] {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(TcpSocket::DefaultPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0) {
            return true;
        }
        ::close(fd);
        // The caller tells a timeout from a usable listener by this value alone, so a closed
        // descriptor must not be left in it.
        fd = -1;
        return false;
    },
                       std::chrono::seconds(10), std::chrono::milliseconds(50));
    return fd;
}

} // namespace

TEST(TcpSocket, NoAddressOrNoConnection)
{
    TcpSocket socket;
    EXPECT_EQ(socket.port(), 1957);
    EXPECT_FALSE(socket.connect());
    EXPECT_TRUE(socket.read().isEmpty());
    char out[4];
    EXPECT_EQ(socket.read(out, 4), -1);
    EXPECT_EQ(socket.write("a", 1), -1);
    EXPECT_FALSE(socket.waitForReadyRead(10));
    socket.setServerAddress("127.0.0.1");
    EXPECT_EQ(socket.serverAddress(), "127.0.0.1");
}

TEST(TcpSocket, ReadsPiecesWholeUntilThePeerCloses)
{
    const int listener = listenOnFixedPort();
    if (listener < 0) {
        GTEST_SKIP() << "port 1957 is taken";
    }
    std::string sent(3000, '\0');
    for (size_t i = 0; i < sent.size(); ++i) {
        // The values repeat every 256 bytes and 700 is no multiple of that, so pieces in the wrong
        // order change the text.
        sent[i] = static_cast<char>(i * 13);
    }
    std::string received;
    std::thread server([&] {
        int client = ::accept(listener, nullptr, nullptr);
        char hello[5];
        size_t got = 0;
        // The request comes from two writes and may arrive in parts, so this collects until all
        // five bytes are in.
        while (got < sizeof hello) {
            ssize_t n = ::recv(client, hello + got, sizeof hello - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        received.assign(hello, got);
        for (size_t off = 0; off < sent.size(); off += 700) {
            ::send(client, sent.data() + off, std::min<size_t>(700, sent.size() - off), MSG_NOSIGNAL);
        }
        ::close(client);
    });

    TcpSocket socket;
    socket.setServerAddress("127.0.0.1");
    ASSERT_TRUE(socket.connect());
    {
        // A copy shares the connection; dropping it releases nothing.
        TcpSocket copy(socket);
        TcpSocket assigned;
        assigned = copy;
        EXPECT_EQ(copy.write(ByteArray("hel", 3)), 3);
    }
    // Both copies are gone by now. These two bytes complete the "hel" sent through the copy, and
    // the peer answers only then.
    EXPECT_EQ(socket.write("lo", 2), 2);
    // One call has to return all five pieces, four of 700 bytes and one of 200.
    ByteArray all = socket.read();
    server.join();
    EXPECT_EQ(received, "hello");
    ASSERT_EQ(all.size(), 3000);
    EXPECT_TRUE(std::string(all.constData(), 3000) == sent);
    ::close(listener);
}
