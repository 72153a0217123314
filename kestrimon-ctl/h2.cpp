/*
 * Runs rounds of HTTP/2 requests over a Connection, with nghttp2 doing the framing and this code
 * moving the bytes. The constructor prepares the session and queues its settings without touching
 * the network. exchange then submits a round of requests and alternates between writing what
 * nghttp2 has queued and feeding it what was read. While it is fed, nghttp2 calls on_header,
 * on_data and on_close, which fill in the round's Exchange until no stream is open. An error of
 * the session or the connection is kept in broken, and later calls return it at once.
 */
#include "h2.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <memory>

namespace kestrimon::ctl {
namespace {

struct Stream {
    const HttpRequest* request = nullptr;
    std::size_t sent = 0;  // bytes of the body handed to nghttp2
    HttpAnswer answer;
    bool closed = false;
    std::uint32_t error = 0;
};

// One round of requests. ids[i] is the stream id of streams[i], so ids must be filled in the order
// of the requests. open counts the streams not yet closed and ends the round at 0.
struct Exchange {
    std::vector<Stream> streams;
    std::vector<std::int32_t> ids;
    std::size_t open = 0;

    Stream* find(std::int32_t id) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] == id) return &streams[i];
        }
        return nullptr;
    }
};

// Takes only the status from an answer's headers. A later :status on the same stream replaces the
// earlier one, so after an interim 103 the final 200 is what remains.
int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    Stream* stream = exchange.find(frame->hd.stream_id);
    if (stream == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
        unsigned status = 0;
        // Builds the number digit by digit: "404" goes 4, 40, 404.
        for (std::size_t i = 0; i < value_length; ++i) status = status * 10 + (value[i] - '0');
        stream->answer.status = status;
    }
    return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
            void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    // An agent's answers are small; anything beyond a few MiB is not one.
    constexpr std::size_t kMaxBody = 8 * 1024 * 1024;
    if (Stream* stream = exchange.find(id); stream != nullptr) {
        // The limit holds for each answer by itself: a body of exactly 8388608 bytes passes, one
        // byte more does not. The error makes nghttp2_session_mem_recv fail, which ends the whole
        // session and not just this stream.
        if (stream->answer.body.size() + length > kMaxBody) return NGHTTP2_ERR_CALLBACK_FAILURE;
        stream->answer.body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
}

int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    // The closed flag keeps a stream from being counted down twice; open is unsigned and would
    // wrap below 0.
    if (Stream* stream = exchange.find(id); stream != nullptr && !stream->closed) {
        stream->closed = true;
        stream->error = error;
        --exchange.open;
    }
    return 0;
}

// Called by nghttp2 whenever it has room for more of a request body. With 20000 bytes to send and
// room for 16384, the first call copies 16384 and the second the other 3616 and sets the EOF flag,
// which ends the request.
ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* into, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::string& body = stream.request->body;
    const std::size_t count = std::min(length, body.size() - stream.sent);
    std::memcpy(into, body.data() + stream.sent, count);
    stream.sent += count;
    if (stream.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
}

// Points into the caller's text without copying. Without the no-copy flags nghttp2 takes its own
// copy on submitting, so the text has to live only until then. The casts are there because the
// struct's fields are not const.
nghttp2_nv header(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Client::Impl {
    Impl(Connection& connection, std::string authority, bool tls, std::string bearer)
        : connection(connection), authority(std::move(authority)), tls(tls), bearer(std::move(bearer)) {}
    Connection& connection;
    std::string authority;
    bool tls = true;
    std::string bearer;
    std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session{nullptr, nghttp2_session_del};
    std::string broken;  // why the session cannot be used, once it cannot
    // The session holds a pointer to this member as its callback context, so a new round
    // overwrites it in place. It stays put because Impl lives on the heap.
    Exchange state;
};

H2Client::H2Client(Connection& connection, std::string authority, bool tls, std::string token)
    : impl_(std::make_unique<Impl>(connection, std::move(authority), tls, "Bearer " + std::move(token))) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        impl_->broken = "out of memory";
        return;
    }
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session* raw = nullptr;
    const int made = nghttp2_session_client_new(&raw, callbacks, &impl_->state);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) {
        impl_->broken = "out of memory";
        return;
    }
    impl_->session.reset(raw);
    // Only queued here; it goes out with the first write in exchange.
    nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() = default;

Result<std::vector<HttpAnswer>, std::string> H2Client::exchange(const std::vector<HttpRequest>& requests) {
    if (!impl_->broken.empty()) return fail(impl_->broken);
    nghttp2_session* const raw = impl_->session.get();
    Exchange& state = impl_->state;
    state = Exchange{};
    // Sized once before anything is submitted: each body source below points at its Stream, and
    // growing the vector later would leave those pointers dangling.
    state.streams.resize(requests.size());
    const std::string_view scheme = impl_->tls ? "https" : "http";
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const HttpRequest& request = requests[i];
        Stream& stream = state.streams[i];
        stream.request = &request;
        // HTTP/2 requires the names starting with a colon to come before all ordinary headers, so
        // further headers are appended after these four.
        std::vector<nghttp2_nv> headers = {header(":method", request.method), header(":scheme", scheme),
                                           header(":authority", impl_->authority), header(":path", request.path)};
        if (request.token) headers.push_back(header("authorization", impl_->bearer));
        if (!request.body.empty()) headers.push_back(header("content-type", "application/json"));
        nghttp2_data_provider body{};
        body.source.ptr = &stream;
        body.read_callback = read_body;
        const std::int32_t id = nghttp2_submit_request(raw, nullptr, headers.data(), headers.size(),
                                                       request.body.empty() ? nullptr : &body, nullptr);
        if (id < 0) return fail(impl_->broken = nghttp2_strerror(id));
        state.ids.push_back(id);
        ++state.open;
    }

    std::array<char, 16384> buffer{};
    for (;;) {
        // Write until nghttp2 has nothing left before reading: the agent cannot answer requests it
        // has not received, and receiving queues frames of its own, such as acknowledgements and
        // window updates, without which a long answer could stall.
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t length = nghttp2_session_mem_send(raw, &data);
            if (length < 0) return fail(impl_->broken = nghttp2_strerror(static_cast<int>(length)));
            if (length == 0) break;
            auto written = impl_->connection.write({reinterpret_cast<const char*>(data), std::size_t(length)});
            if (!written) return fail(impl_->broken = std::move(written).error());
        }
        // Checked after the writing, so frames queued by the last read still go out before the
        // round ends.
        if (state.open == 0) break;
        auto got = impl_->connection.read(buffer.data(), buffer.size());
        if (!got) return fail(impl_->broken = std::move(got).error());
        if (*got == 0) return fail(impl_->broken = "the agent closed the connection");
        const ssize_t used = nghttp2_session_mem_recv(raw, reinterpret_cast<const std::uint8_t*>(buffer.data()), *got);
        if (used < 0) return fail(impl_->broken = std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(used)));
    }

    std::vector<HttpAnswer> answers;
    for (Stream& stream : state.streams) {
        // Status 0 means that the stream closed without sending one. A single such stream fails
        // the round, and the other answers are dropped.
        if (stream.answer.status == 0) {
            return fail(std::string("HTTP/2 stream reset: ") + nghttp2_http2_strerror(stream.error));
        }
        answers.push_back(std::move(stream.answer));
    }
    return answers;
}

}  // namespace kestrimon::ctl
