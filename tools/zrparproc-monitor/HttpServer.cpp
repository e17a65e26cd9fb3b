/*
 * Serves HTTP or HTTPS with Boost.Beast. An acceptor on its own strand admits each connection
 * through the connection book, then starts a session on a strand of its own. The session reads a
 * request head, runs the `check` handler on the I/O thread, and reads the body if there is one.
 * The request is then passed to the handler pool, and the answer is posted back to the strand to
 * be written. After the answer the connection either waits for the next request or closes.
 */
#include "HttpServer.h"

#include "ConnectionBook.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

using TPlainStream = beast::tcp_stream;
using TTlsStream = beast::ssl_stream<beast::tcp_stream>;
using TClock = std::chrono::steady_clock;

// Errors of the HTTP parser (a malformed request), as opposed to the peer
// going away or being too slow.
bool IsParseError(const beast::error_code& ec)
{
    // A Beast error from an oversized head or body is in this category too, so callers test for
    // those limits first. End of stream and a partial message mean the peer closed the connection.
    return std::strcmp(ec.category().name(), "beast.http") == 0 && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

} // namespace

struct TZrHttpServer::TImpl {
    // The retry timer shares the acceptor's strand, so a retried Accept never runs at the same
    // time as another. The pool gets at least one thread even when handlerThreads is zero or
    // negative.
    explicit TImpl(const TZrHttpLimits& l)
        : limits(l), book(l.maxConnections, l.maxConnectionsPerAddress), acceptor(net::make_strand(io)),
          retry(acceptor.get_executor()), pool(static_cast<std::size_t>(std::max(1, l.handlerThreads)))
    {
    }

    void Accept();

    // The order matters for the end: the sessions that the I/O context still
    // holds go with it, and give their places back to the book.
    const TZrHttpLimits limits;
    TZrHttpHandlers handlers; // set before the threads start
    TZrConnectionBook book;
    std::optional<net::ssl::context> tls;
    net::io_context io;
    tcp::acceptor acceptor;
    net::steady_timer retry;
    net::thread_pool pool;
    std::vector<std::thread> threads;
    // Lets Stop run once, whether it is called directly or from the destructor.
    bool stopped = false;
};

namespace {

// One connection, from its handshake to its close; every step runs on the
// connection's strand.
template <class Stream> class TSession : public std::enable_shared_from_this<TSession<Stream>> {
public:
    // Chooses at compile time between a TLS handshake and shutdown and the plain path.
    static constexpr bool kTls = std::is_same_v<Stream, TTlsStream>;

    template <class... Args>
    TSession(TZrHttpServer::TImpl& server, TZrConnectionBook::TTicket ticket, Args&&... streamArgs)
        : server_(server), limits_(server.limits), ticket_(std::move(ticket)),
          stream_(std::forward<Args>(streamArgs)...)
    {
    }

    void Run()
    {
        // The socket was accepted with a strand executor, so every step from here on runs
        // serialized on that strand.
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
    }

private:
    beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

    void Begin()
    {
        // One deadline for the handshake and the first head together.
        Tcp().expires_at(TClock::now() + limits_.headDeadline);
        if constexpr (kTls) {
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](const beast::error_code& ec) {
                                        // After a failed handshake nothing further is queued. The
                                        // session, and the ticket it holds, goes away with the
                                        // last shared pointer.
                                        if (!ec)
                                            self->ReadHead();
                                    });
        } else {
            ReadHead();
        }
    }

    // The deadline is set: reads the next request's line and headers.
    void ReadHead()
    {
        // Each request gets a new parser, because a Beast parser reads only one message.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeadBytes));
        // The body's size is judged after the check: a request without the
        // token is refused for that first. (No limit at all, boost::none,
        // would fail every body in this Beast.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) { self->OnHead(ec); });
    }

    // After an answer on a kept connection: the next request may wait a
    // little; once it begins, its head has the whole deadline.
    void AwaitNext()
    {
        // Bytes of a pipelined request may already be buffered. The next head is then read at
        // once, with the full head deadline.
        if (buffer_.size() > 0) {
            Tcp().expires_at(TClock::now() + limits_.headDeadline);
            ReadHead();
            return;
        }
        // The keep-alive time bounds only the wait for the first byte. When it expires the read
        // fails and the session ends.
        Tcp().expires_after(limits_.keepAlive);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](const beast::error_code& ec, std::size_t size) {
                                    if (ec)
                                        return;
                                    // Commits the bytes read so that the parser sees them as the
                                    // start of the head.
                                    self->buffer_.commit(size);
                                    self->Tcp().expires_at(TClock::now() + self->limits_.headDeadline);
                                    self->ReadHead();
                                });
    }

    void OnHead(const beast::error_code& ec)
    {
        // This must come before IsParseError, because header_limit is itself a Beast HTTP error
        // and would otherwise be answered with 400.
        if (ec == http::error::header_limit)
            return Refuse(431, "the request's line and headers are too long");
        if (IsParseError(ec))
            return Refuse(400, "a malformed request");
        if (ec)
            return; // gone, or too slow: the connection closes
        auto& message = parser_->get();
        // Clears the previous request's parameters, headers and matches on a kept connection.
        request_ = TZrHttpRequest();
        request_.method = std::string(message.method_string());
        request_.target = std::string(message.target());
        for (const auto& field : message)
            request_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
        keepAlive_ = message.keep_alive();
        headOnly_ = message.method() == http::verb::head;
        if (!ZrParseTarget(request_.target, request_))
            return Refuse(400, "the request's target is not a path");
        // A refusal closes the connection when a body was still to come, because its unread bytes
        // would otherwise be parsed as the next request.
        if (std::optional<TZrHttpAnswer> refusal = server_.handlers.check(request_))
            return Write(std::move(*refusal), !parser_->is_done());
        // A request with no body, or a zero-length one, goes straight to the handler.
        if (parser_->is_done())
            return Dispatch();
        // A declared Content-Length over the bound is refused before any body byte is read. A
        // chunked body has no length here, and it is caught by body_limit while it is read.
        if (parser_->content_length() && *parser_->content_length() > limits_.maxBodyBytes)
            return Refuse(413, "the request's body is too large");
        // The unlimited body bound set in ReadHead is lowered to the real one, now that the
        // request has passed the check.
        parser_->body_limit(limits_.maxBodyBytes);
        // The body read runs under ioTimeout instead of the head deadline.
        Tcp().expires_after(limits_.ioTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](const beast::error_code& read, std::size_t) { self->OnBody(read); });
    }

    void OnBody(const beast::error_code& ec)
    {
        // Like header_limit, this is a Beast HTTP error, so it is tested before IsParseError.
        if (ec == http::error::body_limit)
            return Refuse(413, "the request's body is too large");
        if (IsParseError(ec))
            return Refuse(400, "a malformed request");
        // Any other error drops the connection without an answer.
        if (!ec)
            Dispatch();
    }

    void Refuse(int status, const std::string& message)
    {
        TZrHttpAnswer answer;
        answer.status = status;
        answer.contentType = "text/plain; charset=utf-8";
        answer.body = message + "\n";
        // A refusal always closes the connection after it is written.
        Write(std::move(answer), true);
    }

    // The handler runs on the pool; its answer is written on the strand.
    void Dispatch()
    {
        // A slow handler blocks only a pool thread, not I/O. The captured shared pointer keeps the
        // session and request_ alive until the answer is written.
        net::post(server_.pool, [self = this->shared_from_this()] {
            TZrHttpAnswer answer;
            try {
                answer = self->server_.handlers.handle(self->request_);
            } catch (const std::exception&) {
                answer = TZrHttpAnswer();
                answer.status = 500;
                answer.contentType = "text/plain; charset=utf-8";
                answer.body = "the monitor failed to answer\n";
            }
            // Writing goes back through the strand, so the stream is only ever touched there.
            net::post(self->stream_.get_executor(),
                      [self, answer = std::move(answer)]() mutable { self->Write(std::move(answer), false); });
        });
    }

    void Write(TZrHttpAnswer answer, bool close)
    {
        // Version 11 stands for HTTP/1.1.
        auto response =
            std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), 11);
        for (const auto& [name, value] : server_.handlers.headers)
            response->set(name, value);
        // Answer headers are set after the server-wide ones, and set replaces a field of the same
        // name, so the answer's own headers take precedence.
        for (const auto& [name, value] : answer.headers)
            response->set(name, value);
        if (!answer.contentType.empty())
            response->set(http::field::content_type, answer.contentType);
        response->body() = std::move(answer.body);
        response->keep_alive(keepAlive_ && !close);
        // Sets Content-Length from the body. The HEAD branch keeps it after the body is dropped.
        response->prepare_payload();
        Tcp().expires_after(limits_.ioTimeout);
        if (headOnly_) {
            // The length of the body that GET would get, without it.
            auto head = std::make_shared<http::response<http::empty_body>>(std::move(response->base()));
            Send(head);
        } else {
            Send(response);
        }
    }

    template <class Message> void Send(const std::shared_ptr<Message>& message)
    {
        // The message is captured in the shared pointer so that it outlives the asynchronous
        // write.
        http::async_write(stream_, *message,
                          [self = this->shared_from_this(), message](const beast::error_code& ec, std::size_t) {
                              if (ec)
                                  return;
                              // The keep-alive flag of the message sent decides the next step:
                              // false when the client did not ask for keep-alive or when `close`
                              // was set.
                              if (message->keep_alive())
                                  self->AwaitNext();
                              else
                                  self->Close();
                          });
    }

    void Close()
    {
        // This deadline also bounds the TLS goodbye and the drain that follows.
        Tcp().expires_after(limits_.ioTimeout);
        if constexpr (kTls) {
            stream_.async_shutdown([self = this->shared_from_this()](const beast::error_code&) {});
        } else {
            beast::error_code ignored;
            // Closes only the sending side, so that the peer sees the end of the answer while its
            // own data can still be read.
            Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
            // What the peer still sends (a body that was refused) is read
            // and dropped, so that closing does not reset the connection
            // before the peer has read the answer.
            Drain();
        }
    }

    void Drain()
    {
        // Drops whatever was buffered, then reads and discards data until an error, end of stream
        // or the deadline. It also stops once more than maxBodyBytes has been drained: with 64
        // KiB, after 65537 bytes or more.
        buffer_.consume(buffer_.size());
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](const beast::error_code& ec, std::size_t size) {
                                    self->drained_ += size;
                                    if (!ec && self->drained_ <= self->limits_.maxBodyBytes)
                                        self->Drain();
                                });
    }

    // TImpl outlives every session, because its I/O context, which holds them, is destroyed before
    // the book and the rest.
    TZrHttpServer::TImpl& server_;
    const TZrHttpLimits& limits_;
    // Held for the session's whole life, so the connection counts against the book until the
    // session is destroyed.
    TZrConnectionBook::TTicket ticket_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    TZrHttpRequest request_;
    bool keepAlive_ = false;
    bool headOnly_ = false;
    std::size_t drained_ = 0;
};

} // namespace

void TZrHttpServer::TImpl::Accept()
{
    // Each accepted socket gets a strand of its own.
    acceptor.async_accept(net::make_strand(io), [this](const beast::error_code& ec, tcp::socket socket) {
        // The operation is aborted when the acceptor is closed or the context is stopped, and
        // accepting then ends.
        if (ec == net::error::operation_aborted)
            return;
        if (ec) {
            // Out of descriptors, most likely: try again a little later
            // instead of spinning.
            retry.expires_after(std::chrono::milliseconds(50));
            retry.async_wait([this](const beast::error_code& waited) {
                if (!waited)
                    Accept();
            });
            return;
        }
        beast::error_code peerError;
        const tcp::endpoint peer = socket.remote_endpoint(peerError);
        // A peer whose address cannot be read gets no ticket and is closed like one over the
        // bound.
        TZrConnectionBook::TTicket ticket = peerError ? nullptr : book.Admit(peer.address().to_string());
        if (!ticket) {
            // Over the bound of its address or of all: closed at once.
            beast::error_code ignored;
            socket.close(ignored);
        } else if (tls) {
            // All TLS sessions share the one context prepared by UseTls.
            std::make_shared<TSession<TTlsStream>>(*this, std::move(ticket), std::move(socket), *tls)->Run();
        } else {
            std::make_shared<TSession<TPlainStream>>(*this, std::move(ticket), std::move(socket))->Run();
        }
        // Accepting is started again after every connection, including refused ones.
        Accept();
    });
}

TZrHttpServer::TZrHttpServer(const TZrHttpLimits& limits) : impl_(std::make_unique<TImpl>(limits)) {}

TZrHttpServer::~TZrHttpServer()
{
    Stop();
}

bool TZrHttpServer::UseTls(const std::function<bool(SSL_CTX&)>& setUp)
{
    // The context exists before `setUp` sees it. It is reset on refusal, so the server keeps
    // serving plain HTTP.
    impl_->tls.emplace(net::ssl::context::tls_server);
    if (setUp(*impl_->tls->native_handle()))
        return true;
    impl_->tls.reset();
    return false;
}

int TZrHttpServer::Listen(const std::string& host, int port, std::string& error)
{
    beast::error_code ec;
    // Only an IP literal is accepted here; no name is resolved.
    const net::ip::address address = net::ip::make_address(host, ec);
    if (!ec) {
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        tcp::acceptor& acceptor = impl_->acceptor;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(endpoint, ec);
        if (!ec)
            acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        error = ec.message();
        return -1;
    }
    // With port 0 this returns the port the system picked.
    return impl_->acceptor.local_endpoint().port();
}

void TZrHttpServer::Start(TZrHttpHandlers handlers)
{
    // The handlers are stored before any I/O thread starts, so they are read without a lock.
    impl_->handlers = std::move(handlers);
    net::dispatch(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->Accept(); });
    // At least one I/O thread runs, even when ioThreads is zero or negative.
    for (int i = 0; i < std::max(1, impl_->limits.ioThreads); ++i)
        impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
}

void TZrHttpServer::Stop()
{
    if (impl_->stopped)
        return;
    impl_->stopped = true;
    // Pending I/O handlers are not run after this. The run calls return, so the joins below
    // finish.
    impl_->io.stop();
    for (std::thread& thread : impl_->threads)
        thread.join();
    // Waits for handler jobs already on the pool. Their answers are posted to the stopped context
    // and are never written.
    impl_->pool.join();
}
