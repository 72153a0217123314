#include "server/http2.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

namespace kestrimon::server {
namespace {

namespace asio = boost::asio;

// HTTP/2 counts 32 bytes of overhead for every header field.
constexpr std::size_t kFieldOverhead = 32;
// What a stored header field costs beyond its text: its slot in the
// request's list of fields, twice over for the list's growth.
constexpr std::size_t kHeldFieldCost = 2 * sizeof(Headers::value_type);
// Streams refused for want of header memory before the connection is told
// to calm down and ended.
constexpr std::size_t kMaxRefusedStreams = kMaxConcurrentStreams;
// Bytes gathered from nghttp2 before they are written out in one go.
constexpr std::size_t kWriteChunk = 64 * 1024;

std::string_view view(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Header fields that belong to one HTTP/1.1 hop and are malformed in HTTP/2
// (RFC 9113, 8.2.2); content-length is set here from the body.
bool dropped_response_header(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kDropped = {
        "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "content-length"};
    return name.empty() || name.front() == ':' ||
           std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end();
}

// Statuses whose responses never carry content (RFC 9110, 6.4.1).
bool status_without_content(unsigned status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

struct Http2Connection::Impl {
    // HeadersOverBudget: the head would not fit beside what the connection,
    // or the server, already holds; the stream is refused unprocessed.
    enum class Refusal { None, BodyTooLarge, HeadersTooLarge, HeadersOverBudget };

    struct Stream {
        HttpRequest request;
        std::string authority;
        std::size_t header_bytes = 0;
        Refusal refusal = Refusal::None;
        bool reset = false;             // RST_STREAM submitted
        bool head = false;              // a HEAD request, answered without content
        bool dispatched = false;        // handed to the driver, waiting for its answer
        bool answered = false;
        bool refused_on_head = false;   // answered from the head: no credit, reset once answered
        bool remote_ended = false;      // the client has sent END_STREAM
        bool authenticated = false;     // a paired device's token came with the head
        std::size_t body_limit = kMaxPublicBody;
        std::optional<std::size_t> declared_length;  // content-length, when it was sent
        std::size_t public_bytes = 0;   // body bytes counted against the unauthenticated budgets
        std::size_t held_headers = 0;   // bytes of the stored head, counted on the connection
        std::size_t public_headers = 0; // of those, counted against the unauthenticated budgets
        std::size_t discarded = 0;      // body bytes dropped after an early answer
        Body response_body;             // what the data provider sends
        std::size_t body_sent = 0;
    };

    Impl(std::shared_ptr<const Router> r, std::atomic<std::size_t>* shared,
         std::function<bool(const std::string& device)> admit)
        : router(std::move(r)), public_budget(shared), admit_device(std::move(admit)) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        nghttp2_session_del(session);
        for (auto& [id, stream] : streams) {
            release_public_bytes(stream);
            release_headers(stream);
        }
    }

    std::shared_ptr<const Router> router;
    // Body and head bytes of unauthenticated streams held here, against this
    // connection's budget and the server's.
    HeldBytes public_budget;
    // Asked when a paired device's token first comes: false when the server
    // takes no more authenticated connections.
    std::function<bool(const std::string& device)> admit_device;
    nghttp2_session* session = nullptr;
    std::unordered_map<std::int32_t, Stream> streams;
    std::vector<Http2Request> ready;  // complete requests not yet taken by the driver
    std::size_t held_headers = 0;     // bytes of the heads of streams that have not ended
    std::size_t refused_streams = 0;  // streams refused for want of header memory
    std::uint64_t progress = 0;       // streams opened, fed, answered or ended
    bool authenticated = false;       // some stream showed a paired device's token
    KnownToken known;                 // the token last accepted on this connection

    void release_public_bytes(Stream& stream) {
        public_budget.give(stream.public_bytes);
        stream.public_bytes = 0;
    }

    // Counts body bytes of an unauthenticated stream against the budgets of
    // this connection and of the server; false when either is spent.
    bool take_public_bytes(Stream& stream, std::size_t n) {
        if (!public_budget.take(n)) return false;
        stream.public_bytes += n;
        return true;
    }

    // Counts `n` more bytes of a stream's stored head: against the
    // connection's cap on heads (small until a paired device has shown its
    // token) and, while the stream is not known to be a paired device's,
    // against the unauthenticated budgets. On failure the stream is marked
    // refused and nothing is counted.
    bool hold_header(Stream& stream, std::size_t n) {
        const std::size_t cap = authenticated ? kMaxPublicBodiesPerConnection : kMaxPublicHeadersPerConnection;
        if (held_headers + n > cap) {
            // A head that alone is over the cap is too large; one that only
            // does not fit beside the others may be sent again later.
            stream.refusal = stream.held_headers + n > cap ? Refusal::HeadersTooLarge : Refusal::HeadersOverBudget;
            return false;
        }
        if (!authenticated) {
            if (!public_budget.take(n)) {
                stream.refusal = Refusal::HeadersOverBudget;
                return false;
            }
            stream.public_headers += n;
        }
        held_headers += n;
        stream.held_headers += n;
        return true;
    }

    void release_headers(Stream& stream) {
        held_headers -= stream.held_headers;
        stream.held_headers = 0;
        public_budget.give(stream.public_headers);
        stream.public_headers = 0;
    }

    // A stream's head is gone from memory (refused, or handed on). Assigning
    // `{}` would keep the storage: that is an assignment of an empty list.
    void drop_headers(Stream& stream) {
        stream.request.headers = Headers();
        release_headers(stream);
    }

    static Impl& self(void* user_data) { return *static_cast<Impl*>(user_data); }

    Stream* find(std::int32_t id) {
        const auto it = streams.find(id);
        return it == streams.end() ? nullptr : &it->second;
    }

    // --- nghttp2 callbacks; none of them lets an exception through C code.

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        try {
            Stream& stream = self(user_data).streams[frame->hd.stream_id];
            stream.request.http2 = true;
            return 0;
        } catch (const std::exception&) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        // Trailer fields are counted against the limit but otherwise not kept.
        Impl& impl = self(user_data);
        Stream* stream = impl.find(frame->hd.stream_id);
        if (stream == nullptr || stream->refusal != Refusal::None) return 0;
        stream->header_bytes += namelen + valuelen + kFieldOverhead;
        if (stream->header_bytes > kMaxHeaderListSize) {
            stream->refusal = Refusal::HeadersTooLarge;
            impl.drop_headers(*stream);
            return 0;
        }
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        // Counted as stored, after HPACK: a few bytes on the wire can name a
        // table entry of thousands.
        if (!impl.hold_header(*stream, namelen + valuelen + kHeldFieldCost)) {
            impl.drop_headers(*stream);
            return 0;
        }
        try {
            store_header(*stream, view(name, namelen), view(value, valuelen));
            return 0;
        } catch (const std::exception&) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static void store_header(Stream& stream, std::string_view name, std::string_view value) {
        HttpRequest& request = stream.request;
        if (name == ":method") {
            request.method = value;
        } else if (name == ":path") {
            request.target = value;
        } else if (name == ":authority") {
            stream.authority = value;
        } else if (!name.starts_with(':')) {
            // nghttp2 has already refused upper-case names and checked that
            // content-length is a number that the DATA frames will match.
            if (name == "content-length") {
                std::size_t length = 0;
                const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
                stream.declared_length = ec == std::errc() ? length : SIZE_MAX;
            }
            request.headers.emplace_back(name, value);
        }
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data) {
        Impl& impl = self(user_data);
        Stream* stream = impl.find(stream_id);
        if (stream == nullptr) return 0;
        if (stream->refused_on_head) {
            // Dropped, and only the connection's window is given back: the
            // stream itself gets no credit for more.
            nghttp2_session_consume_connection(impl.session, len);
            return 0;
        }
        nghttp2_session_consume(impl.session, stream_id, len);
        if (len > 0) ++impl.progress;
        if (stream->answered) {
            // The rest of a refused body is dropped. Clients that keep
            // sending long after the refusal are asked to stop (RFC 9113,
            // 8.1); sooner than that, many clients would report the reset
            // instead of the answer they already have.
            stream->discarded += len;
            if (stream->discarded > kMaxBody && !stream->reset) {
                stream->reset = true;
                nghttp2_submit_rst_stream(impl.session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
            }
            return 0;
        }
        if (stream->request.body.size() + len > stream->body_limit) {
            stream->refusal = Refusal::BodyTooLarge;
            return impl.refuse(stream_id, *stream);
        }
        if (!stream->authenticated && !impl.take_public_bytes(*stream, len)) {
            impl.release_public_bytes(*stream);
            stream->request.body = std::string();
            return impl.refuse_on_head(stream_id, *stream, plain_text(503, "too many requests waiting; try again"));
        }
        try {
            stream->request.body.append(view(data, len));
            return 0;
        } catch (const std::exception&) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Impl& impl = self(user_data);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        Stream* stream = impl.find(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (end_stream) stream->remote_ended = true;
        if (frame->hd.type == NGHTTP2_HEADERS || end_stream) ++impl.progress;
        if (stream->answered || stream->dispatched) return 0;
        if (stream->refusal == Refusal::HeadersOverBudget) return impl.refuse_stream(frame->hd.stream_id, *stream);
        if (stream->refusal != Refusal::None) return impl.refuse(frame->hd.stream_id, *stream);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            if (const int rv = impl.admit(frame->hd.stream_id, *stream); rv != 0 || stream->answered) return rv;
        }
        if (end_stream) return impl.dispatch(frame->hd.stream_id, *stream);
        return 0;
    }

    // Once the answer to a stream refused on its head has gone out, the
    // client is told to stop sending its body (RFC 9113, 8.1).
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        // An answer going out is progress; the client takes it in.
        if (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) ++self(user_data).progress;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
        Stream* stream = self(user_data).find(frame->hd.stream_id);
        if (stream == nullptr || !stream->refused_on_head || stream->reset || stream->remote_ended) return 0;
        stream->reset = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        Impl& impl = self(user_data);
        if (Stream* stream = impl.find(stream_id)) {
            impl.release_public_bytes(*stream);
            impl.release_headers(*stream);
        }
        impl.streams.erase(stream_id);
        ++impl.progress;
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
        Stream* stream = self(user_data).find(stream_id);
        if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view rest = stream->response_body.view().substr(stream->body_sent);
        const std::size_t n = std::min(length, rest.size());
        std::copy_n(rest.data(), n, buf);
        stream->body_sent += n;
        if (stream->body_sent == stream->response_body.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            stream->response_body = {};
        }
        return static_cast<ssize_t>(n);
    }

    // --- answering

    // The router's look at the complete head: a protected route without a
    // valid token, or a declared body over the route's limit, is answered
    // at once and none of its body is read.
    int admit(std::int32_t stream_id, Stream& stream) {
        try {
            Admission admission = router->admit(stream.request, &known);
            if (admission.refusal) return refuse_on_head(stream_id, stream, std::move(*admission.refusal));
            stream.body_limit = admission.body_limit;
            if (admission.authenticated()) {
                if (!authenticated && admit_device && !admit_device(*admission.device)) {
                    return refuse_device(stream_id, stream);
                }
                stream.authenticated = true;
                authenticated = true;
                // A paired device's head no longer counts against the
                // budgets of strangers, only against the connection's cap.
                public_budget.give(stream.public_headers);
                stream.public_headers = 0;
            }
            // Routed as this device's request without a second look at its token.
            stream.request.admitted_device = std::move(admission.device);
            if (stream.declared_length && *stream.declared_length > stream.body_limit) {
                // A paired device's body is taken in and dropped, as many
                // clients report a reset instead of the answer they already
                // have; anyone else's gets no credit at all.
                if (!stream.authenticated) {
                    return refuse_on_head(stream_id, stream, plain_text(413, "request body too large"));
                }
                stream.refusal = Refusal::BodyTooLarge;
                return refuse(stream_id, stream);
            }
            return 0;
        } catch (const std::exception&) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    int refuse_on_head(std::int32_t stream_id, Stream& stream, HttpResponse response) {
        stream.refused_on_head = true;
        drop_headers(stream);
        return respond(stream_id, stream, std::move(response));
    }

    // The server has no room for another paired device's connection: this
    // stream is answered 503 and the connection takes no new streams.
    int refuse_device(std::int32_t stream_id, Stream& stream) {
        const int rv = refuse_on_head(stream_id, stream, devices_full_response());
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        return rv;
    }

    // A head that does not fit beside what is held already: the stream is
    // reset unprocessed, so the client may send it again. A connection that
    // keeps trying is told to calm down and ended.
    int refuse_stream(std::int32_t stream_id, Stream& stream) {
        stream.answered = true;
        stream.reset = true;
        drop_headers(stream);
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
        if (++refused_streams > kMaxRefusedStreams) {
            nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
        }
        return 0;
    }

    // Hands the complete request to the driver.
    int dispatch(std::int32_t stream_id, Stream& stream) {
        try {
            if (stream.authority.size() > 0 &&
                std::none_of(stream.request.headers.begin(), stream.request.headers.end(),
                             [](const auto& field) { return field.first == "host"; })) {
                stream.request.headers.emplace_back("host", stream.authority);
            }
            stream.head = stream.request.method == "HEAD";
            stream.dispatched = true;
            ready.push_back(Http2Request{stream_id, std::move(stream.request)});
            stream.request = {};
            // The stream has ended: its head is the driver's now.
            release_headers(stream);
            return 0;
        } catch (const std::exception&) {
            return respond(stream_id, stream, plain_text(500, "internal server error"));
        }
    }

    int refuse(std::int32_t stream_id, Stream& stream) {
        stream.request.body = std::string();
        drop_headers(stream);
        return stream.refusal == Refusal::BodyTooLarge
                   ? respond(stream_id, stream, plain_text(413, "request body too large"))
                   : respond(stream_id, stream, plain_text(431, "request header fields too large"));
    }

    int respond(std::int32_t stream_id, Stream& stream, HttpResponse response) {
        stream.answered = true;
        ++progress;
        try {
            const bool head = stream.head || stream.request.method == "HEAD";
            const bool no_content = status_without_content(response.status);
            const std::string status = std::to_string(response.status);
            const std::string length = std::to_string(response.body.size());

            std::vector<nghttp2_nv> nva;
            nva.reserve(response.headers.size() + 2);
            const auto add = [&nva](std::string_view name, std::string_view value) {
                nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
            };
            add(":status", status);
            // The router's field names are in lower case, as HTTP/2 wants them.
            for (const auto& [name, value] : response.headers) {
                if (!dropped_response_header(name)) add(name, value);
            }
            if (!no_content) add("content-length", length);

            const bool with_body = !head && !no_content && !response.body.empty();
            if (with_body) {
                stream.response_body = std::move(response.body);
                stream.body_sent = 0;
            }
            nghttp2_data_provider provider{};
            provider.read_callback = &Impl::read_body;
            // nghttp2 copies the fields before it returns.
            const int rv =
                nghttp2_submit_response(session, stream_id, nva.data(), nva.size(), with_body ? &provider : nullptr);
            if (rv != 0) {
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
            }
            return 0;
        } catch (const std::exception&) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }
};

Http2Connection::Http2Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Http2Connection::Http2Connection(Http2Connection&&) noexcept = default;
Http2Connection& Http2Connection::operator=(Http2Connection&&) noexcept = default;
Http2Connection::~Http2Connection() = default;

Result<Http2Connection, std::string> Http2Connection::create(std::shared_ptr<const Router> router,
                                                             std::atomic<std::size_t>* public_bodies,
                                                             std::function<bool(const std::string& device)> admit_device) {
    auto impl = std::make_unique<Impl>(std::move(router), public_bodies, std::move(admit_device));

    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return fail("http2: out of memory");
    const std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> callbacks(
        raw_callbacks, &nghttp2_session_callbacks_del);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &Impl::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &Impl::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &Impl::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &Impl::on_frame_send);

    // Window credit is given by hand, as bodies are taken: a refused stream
    // gets none.
    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) return fail("http2: out of memory");
    const std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option(raw_option, &nghttp2_option_del);
    nghttp2_option_set_no_auto_window_update(option.get(), 1);

    if (const int rv = nghttp2_session_server_new2(&impl->session, callbacks.get(), impl.get(), option.get());
        rv != 0) {
        return fail(std::string("http2: ") + nghttp2_strerror(rv));
    }
    // A small window per stream: before its head has been looked at, no
    // stream can make the agent hold more than a public body.
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderListSize)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kMaxPublicBody)},
    }};
    if (const int rv = nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
        rv != 0) {
        return fail(std::string("http2: ") + nghttp2_strerror(rv));
    }
    return Http2Connection(std::move(impl));
}

Status Http2Connection::receive(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const ssize_t rv = nghttp2_session_mem_recv(impl_->session, data, bytes.size());
    if (rv < 0) {
        // Errors nghttp2 does not answer on its own (a bad preface, a flood,
        // a failed callback): end the connection with a GOAWAY.
        nghttp2_session_terminate_session(impl_->session, NGHTTP2_PROTOCOL_ERROR);
        return fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
    }
    return {};
}

std::vector<Http2Request> Http2Connection::take_requests() { return std::exchange(impl_->ready, {}); }

void Http2Connection::respond(std::int32_t stream_id, RouteResult routed) {
    Impl::Stream* stream = impl_->find(stream_id);
    if (stream == nullptr || !stream->dispatched || stream->answered || stream->reset) return;
    // A WebSocket needs the HTTP/1.1 upgrade; HTTP/2 has no 101.
    HttpResponse response = routed.websocket_device ? plain_text(400, "WebSocket sessions need HTTP/1.1")
                                                    : std::move(routed.response);
    if (impl_->respond(stream_id, *stream, std::move(response)) != 0) {
        nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
    }
}

bool Http2Connection::take_output(std::string& out, std::size_t limit) {
    const std::size_t before = out.size();
    while (out.size() < limit) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
        if (n <= 0) break;  // nothing more, or a fatal error that ends the session
        out.append(view(data, static_cast<std::size_t>(n)));
    }
    return out.size() > before;
}

bool Http2Connection::authenticated() const { return impl_->authenticated; }

bool Http2Connection::idle() const { return impl_->streams.empty(); }

std::uint64_t Http2Connection::progress() const { return impl_->progress; }

std::size_t Http2Connection::held_headers() const { return impl_->held_headers; }

std::size_t Http2Connection::held_public() const { return impl_->public_budget.held(); }

void Http2Connection::go_away() { nghttp2_session_terminate_session(impl_->session, NGHTTP2_NO_ERROR); }

bool Http2Connection::wants_read() const { return nghttp2_session_want_read(impl_->session) != 0; }
bool Http2Connection::wants_write() const { return nghttp2_session_want_write(impl_->session) != 0; }

namespace {

// Drives one connection: a reader feeds the client's bytes to the session
// and starts one task per complete request; a writer sends whatever the
// session has to say. Everything runs on the stream's strand, so the tasks
// touch the session one at a time, and a request that waits for audio work
// holds up neither the other streams nor the control frames.
template <class Stream>
class Http2Driver {
public:
    Http2Driver(Stream& stream, std::shared_ptr<const Router> router, Http2Connection connection,
                ConnectionGuard& guard)
        : stream_(stream), router_(std::move(router)), connection_(std::move(connection)), guard_(guard),
          wake_(stream.get_executor(), 1) {}

    // Returns once the connection is over and no request task is left.
    asio::awaitable<void> run(std::string initial) {
        using namespace asio::experimental::awaitable_operators;
        // A connection past its time limit is sent a GOAWAY; one that does
        // not even take that in time is closed.
        guard_.on_expiry([this] {
            if (going_away_) {
                boost::system::error_code ignored;
                stream_.lowest_layer().close(ignored);
                return;
            }
            going_away_ = true;
            connection_.go_away();
            healthy_ = false;
            guard_.expire_after(kStallLimit);
            wake();
        });
        healthy_ = static_cast<bool>(connection_.receive(initial));
        initial = std::string();
        after_receive();
        co_await (read_loop() && write_loop());
        guard_.on_expiry(nullptr);
        // The GOAWAY (if any) is written; let the client see the end of the stream.
        boost::system::error_code ignored;
        stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }

private:
    asio::awaitable<void> read_loop() {
        std::array<char, 16 * 1024> in{};
        while (healthy_ && connection_.wants_read() && !broken_) {
            const auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in), asio::as_tuple(asio::use_awaitable));
            if (ec) break;  // the client went away, or the writer ended the connection
            healthy_ = healthy_ && static_cast<bool>(connection_.receive(std::string_view(in.data(), n)));
            after_receive();
        }
        reading_ = false;
        wake();
    }

    asio::awaitable<void> write_loop() {
        std::string out;
        for (;;) {
            out.clear();
            while (!broken_ && connection_.take_output(out, kWriteChunk)) {
                const auto [ec, n] =
                    co_await asio::async_write(stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
                out.clear();
                if (ec) broken_ = true;
            }
            const bool finished = broken_ || !healthy_ || (!connection_.wants_read() && !connection_.wants_write());
            if (finished && reading_) stop_reading();
            if (!reading_ && pending_ == 0 && (broken_ || !connection_.wants_write())) break;
            co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
        }
    }

    void after_receive() {
        if (!connection_.idle()) served_ = true;
        for (Http2Request& ready : connection_.take_requests()) {
            // Answered here when no audio work is needed; a task otherwise.
            RouteStep step;
            ready.request.peer = guard_.peer();
            try {
                step = router_->route(ready.request);
            } catch (const std::exception&) {
                step.answer = RouteResult{plain_text(500, "internal server error"), std::nullopt};
            }
            if (step.answer) {
                connection_.respond(ready.stream_id, std::move(*step.answer));
                continue;
            }
            ++pending_;
            asio::co_spawn(stream_.get_executor(), answer(step.work, std::move(ready)), asio::detached);
        }
        update_deadline();
        wake();
    }

    // While requests are being answered nothing is asked of the client;
    // otherwise it has the limit of an idle connection, or of a stalled
    // stream while one is open. Only progress on the streams moves the
    // deadline on: control frames alone (PINGs, SETTINGS, window updates)
    // keep no connection open.
    void update_deadline() {
        guard_.busy(pending_ > 0);
        if (going_away_) return;
        if (pending_ > 0) {
            guard_.no_deadline();
            deadline_set_ = false;
            return;
        }
        if (deadline_set_ && connection_.progress() == progress_seen_) return;
        deadline_set_ = true;
        progress_seen_ = connection_.progress();
        if (connection_.idle()) {
            guard_.expire_after(served_ ? kIdleLimit : kFirstRequestLimit);
        } else {
            guard_.expire_after(kStallLimit);
        }
    }

    asio::awaitable<void> answer(AudioWork work, Http2Request ready) {
        RouteResult routed;
        try {
            RouteResult answered = co_await router_->finish(work, std::move(ready.request));
            routed = std::move(answered);
        } catch (const std::exception&) {
            routed = RouteResult{plain_text(500, "internal server error"), std::nullopt};
        }
        connection_.respond(ready.stream_id, std::move(routed));
        --pending_;
        update_deadline();
        wake();
    }

    // Tells the writer that there may be something to do.
    void wake() { wake_.try_send(boost::system::error_code()); }

    // Ends the reader's wait; it then sees that the connection is over.
    void stop_reading() {
        boost::system::error_code ignored;
        stream_.lowest_layer().cancel(ignored);
    }

    Stream& stream_;
    const std::shared_ptr<const Router> router_;
    Http2Connection connection_;
    ConnectionGuard& guard_;
    asio::experimental::channel<void(boost::system::error_code)> wake_;
    bool healthy_ = true;
    bool reading_ = true;
    bool broken_ = false;
    bool served_ = false;      // the client has opened a stream
    bool going_away_ = false;  // the time limit has passed and a GOAWAY is queued
    bool deadline_set_ = false;     // the guard holds the deadline of the present phase
    std::uint64_t progress_seen_ = 0;  // the connection's progress when it was set
    std::size_t pending_ = 0;
};

template <class Stream>
asio::awaitable<void> run(Stream& stream, std::shared_ptr<const Router> router, std::string initial,
                          ConnectionGuard& guard) {
    auto created = Http2Connection::create(router, guard.public_bodies(), [&guard](const std::string& device) { return guard.authenticated(device); });
    if (!created) co_return;
    Http2Driver<Stream> driver(stream, std::move(router), std::move(created).value(), guard);
    co_await driver.run(std::move(initial));
}

}  // namespace

asio::awaitable<void> serve_http2(TcpSocket& stream, std::shared_ptr<const Router> router, std::string initial,
                                         ConnectionGuard& guard) {
    return run(stream, std::move(router), std::move(initial), guard);
}

asio::awaitable<void> serve_http2(TlsSocket& stream, std::shared_ptr<const Router> router, std::string initial,
                                         ConnectionGuard& guard) {
    return run(stream, std::move(router), std::move(initial), guard);
}

}  // namespace kestrimon::server
