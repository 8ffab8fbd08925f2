/*
 * Repeats the opening of a SQL Server connection, up to the end of the TLS handshake, to put a
 * failure into words. connect_to yields a non-blocking socket, one PRELOGIN exchange settles
 * whether TLS is used, and OpenSSL then runs the handshake on two memory BIOs. The loop in
 * tls_failure_cause carries bytes between those BIOs and the socket, wrapped in packets by
 * send_packet and receive_packet. Socket reads and writes wait through Socket::wait, so they share
 * one deadline. An empty result means no TLS cause was established: the line failed, time ran out,
 * or the handshake worked.
 */
#include "db/sqlserver/tls_probe.hpp"

#include <netdb.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

namespace qdb::mssql {

namespace {

constexpr std::uint8_t kPrelogin = 0x12;
// Values of the ENCRYPTION byte, used both in our request and to judge the server's answer.
constexpr std::uint8_t kEncryptOff = 0x00;
constexpr std::uint8_t kEncryptOn = 0x01;
constexpr std::uint8_t kEncryptNotSup = 0x02;
constexpr std::string_view kTlsError = "Error forming TLS connection: ";

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

using Clock = std::chrono::steady_clock;

// The socket of one probe, every wait on it cut at the probe's deadline: a
// server that answers a byte at a time cannot stretch it.
class Socket {
public:
    Socket(int fd, Clock::time_point deadline) : m_fd(fd), m_deadline(deadline) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

    // Milliseconds left, at least 1; none once the deadline has passed.
    std::optional<int> left() const {
        // Rounding up keeps the last fraction usable: 0.3 ms left counts as 1, where rounding down
        // would end the wait early.
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        if (rest <= 0) return std::nullopt;
        // The cap keeps the cast inside int, since poll takes a negative timeout as "wait
        // forever". A wait cut short by the cap just goes round again in wait().
        return static_cast<int>(std::min<long long>(rest, 1 << 30));
    }
    // Waits until `events` can be done; false at the deadline or on an error.
    bool wait(short events) const {
        for (;;) {
            // Computed afresh on each turn, so a signal that interrupts poll does not give the
            // wait its full time back.
            const auto ms = left();
            if (!ms) return false;
            pollfd p{m_fd, events, 0};
            const int rc = ::poll(&p, 1, *ms);
            // Also reached for POLLERR and POLLHUP. The socket call that follows the wait then
            // reports the actual error.
            if (rc > 0) return true;
            if (rc < 0 && errno != EINTR) return false;
        }
    }

private:
    int m_fd;
    Clock::time_point m_deadline;
};

// Tries the resolved addresses in order and returns the first that connects. The attempts share
// the deadline, so one silent address can use up the time of those after it.
std::unique_ptr<Socket> connect_to(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return nullptr;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        // The Socket takes the descriptor before it is checked: -1 is fine, as the destructor
        // skips negative values. Every `continue` below closes the attempt's socket through it.
        auto socket = std::make_unique<Socket>(
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol), deadline);
        if (socket->fd() < 0) continue;
        if (::connect(socket->fd(), a->ai_addr, a->ai_addrlen) == 0) return socket;
        // A non-blocking connect normally answers EINPROGRESS, and the socket turns writable once
        // the attempt is decided.
        if (errno != EINPROGRESS || !socket->wait(POLLOUT)) continue;
        int error = 0;
        socklen_t size = sizeof error;
        // Writable does not mean connected, because a refused attempt wakes poll too. SO_ERROR of
        // 0 tells the two apart.
        if (::getsockopt(socket->fd(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) return socket;
    }
    return nullptr;
}

bool send_all(const Socket& socket, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        if (!socket.wait(POLLOUT)) return false;
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(socket.fd(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Loops because recv may hand over fewer bytes than asked for. A count of 0 succeeds without
// touching the socket. After a false return `out` has the full size but is only partly filled, so
// it must not be used.
bool receive_exactly(const Socket& socket, std::size_t count, std::string& out) {
    out.resize(count);
    for (std::size_t at = 0; at < count;) {
        if (!socket.wait(POLLIN)) return false;
        const ssize_t n = ::recv(socket.fd(), out.data() + at, count - at, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // 0 means the server closed the connection before `count` bytes had come.
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Puts the 8-byte TDS header in front: type, end-of-message status, length with the high byte
// first, then channel, packet number and window. The length counts the header, so an 18-byte
// PRELOGIN payload is sent as 26 (0x00 0x1a). Two length bytes limit the payload to 65527 bytes.
bool send_packet(const Socket& socket, std::uint8_t type, std::string_view payload) {
    const std::size_t length = payload.size() + 8;
    std::string packet{static_cast<char>(type), 0x01, static_cast<char>(length >> 8), static_cast<char>(length & 0xff),
                       0, 0, 0x01, 0};
    packet.append(payload);
    return send_all(socket, packet);
}

// The payload of the server's next packet; none when the line fails.
std::optional<std::string> receive_packet(const Socket& socket) {
    std::string header;
    if (!receive_exactly(socket, 8, header)) return std::nullopt;
    // The unsigned casts matter: a plain char of 0x80 or more may be negative and would spoil the
    // sum.
    const std::size_t length = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
    // The length includes the header, so anything below 8 is invalid and would make the
    // subtraction below wrap round. Exactly 8 is an empty payload.
    if (length < 8) return std::nullopt;
    std::string payload;
    if (!receive_exactly(socket, length - 8, payload)) return std::nullopt;
    return payload;
}

// The ENCRYPTION byte of a PRELOGIN answer.
std::optional<std::uint8_t> encryption_of(std::string_view answer) {
    // The answer starts with 5-byte entries (token, two-byte offset, two-byte length) closed by
    // 0xff. Offsets count from the start of the payload: the entry 01 00 11 00 01 points to the
    // byte at 17. The offset comes from the server, so it is checked against the size before use.
    for (std::size_t at = 0; at + 5 <= answer.size() && static_cast<std::uint8_t>(answer[at]) != 0xff; at += 5) {
        if (answer[at] != 0x01) continue;
        const std::size_t offset =
            (static_cast<unsigned char>(answer[at + 1]) << 8) | static_cast<unsigned char>(answer[at + 2]);
        if (offset < answer.size()) return static_cast<std::uint8_t>(answer[offset]);
    }
    return std::nullopt;
}

// Built from brace lists because the payload is full of zero bytes, at which a plain string
// literal would end. The offsets in the entries must be changed along with the layout; the whole
// is 18 bytes.
std::string prelogin(std::uint8_t encryption) {
    // VERSION (6 bytes at 11) and ENCRYPTION (1 byte at 17), then the terminator.
    std::string payload{0x00, 0x00, 0x0b, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, static_cast<char>(0xff)};
    payload += std::string{0x09, 0x00, 0x00, 0x00, 0x00, 0x00};
    payload += static_cast<char>(encryption);
    return payload;
}

// Takes the oldest entry of this thread's OpenSSL error queue. The short reason is preferred; the
// long formatted text serves for codes without one.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "the handshake failed";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : text.data();
}

}  // namespace

std::optional<std::string> tls_failure_cause(const TdsClientConfig& config, const std::string& host,
                                             std::chrono::milliseconds bound) {
    const auto socket = connect_to(host, config.port, Clock::now() + bound);
    if (!socket) return std::nullopt;
    const bool required = config.encryption == Encryption::Required;
    // Without Required we ask for "off", yet any answer other than "not supported" still leads to
    // a handshake below.
    if (!send_packet(*socket, kPrelogin, prelogin(required ? kEncryptOn : kEncryptOff))) return std::nullopt;
    const auto answer = receive_packet(*socket);
    if (!answer) return std::nullopt;
    const auto offered = encryption_of(*answer);
    if (!offered) return std::nullopt;
    if (*offered == kEncryptNotSup) {
        // Only a client that insists on encryption fails here. Otherwise the connection goes on
        // without TLS, so TLS cannot be the cause.
        if (required) return std::string(kTlsError) + "the server does not support encryption";
        return std::nullopt;
    }

    // The queue may hold errors of earlier OpenSSL work on this thread, and openssl_error would
    // report the oldest of them.
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return std::nullopt;
    // Without these calls an OpenSSL client does not verify the peer, so a self-signed certificate
    // does not stop the handshake.
    if (!config.trust_server_certificate) {
        SSL_CTX_set_default_verify_paths(ctx.get());
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    }
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl || !in || !out) {
        // The SSL does not own the BIOs yet, so they are freed by hand; BIO_free accepts null.
        BIO_free(in);
        BIO_free(out);
        return std::nullopt;
    }
    SSL_set_bio(ssl.get(), in, out);  // the SSL owns both from here
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    // Makes the name part of verification; a mismatch shows up as its own verify result after the
    // loop.
    if (!config.trust_server_certificate) SSL_set1_host(ssl.get(), host.c_str());
    SSL_set_connect_state(ssl.get());

    // The handshake's records travel inside PRELOGIN packets.
    for (;;) {
        const int rc = SSL_do_handshake(ssl.get());
        // Output is sent before `rc` is looked at, because a failing handshake may leave an alert
        // for the server and a finished one its last records.
        std::string records(static_cast<std::size_t>(BIO_pending(out)), '\0');
        if (!records.empty()) {
            BIO_read(out, records.data(), static_cast<int>(records.size()));
            if (!send_packet(*socket, kPrelogin, records)) return std::nullopt;
        }
        if (rc == 1) return std::nullopt;  // ours succeeds: the cause lies elsewhere
        // WANT_READ means the incoming BIO has run dry. Any other result is a real failure,
        // explained after the loop.
        if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) break;
        const auto packet = receive_packet(*socket);
        if (!packet) return std::nullopt;
        // A TLS record may be spread over several packets: the BIO collects the pieces, and the
        // handshake keeps asking for more until the record is whole.
        BIO_write(in, packet->data(), static_cast<int>(packet->size()));
    }
    // Looked at before the error queue, which would only say that verification failed and not why.
    // It is X509_V_OK when the failure had nothing to do with the certificate, such as no common
    // protocol version.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH)
        return std::string(kTlsError) + "the certificate is not issued for " + host;
    if (verify != X509_V_OK)
        return std::string(kTlsError) + "certificate not trusted (" + X509_verify_cert_error_string(verify) + ")";
    return std::string(kTlsError) + openssl_error();
}

}  // namespace qdb::mssql
