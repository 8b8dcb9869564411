// A response body that shares bytes held elsewhere (a stored image, a decompressed
// asset) instead of copying them: the message keeps their owner alive and the serializer
// reads straight from them. A reader that takes a 40 MB image slowly then costs a
// reference, not 40 MB. Internal to the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace vz::obs::detail {

struct SharedBytesBody {
    struct value_type {
        std::shared_ptr<const void> owner;  // null when the bytes outlive the server
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };

    static std::uint64_t size(const value_type& body) { return body.size; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        explicit writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        // The whole body in one buffer that points into the shared bytes.
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            return {{const_buffers_type{body_.data, body_.size}, false}};
        }

    private:
        const value_type& body_;
    };
};

}  // namespace vz::obs::detail
