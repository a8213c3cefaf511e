#pragma once
/// @file NetProtocal.h
/// @brief Internal protocol ids and the error codes carried in disconnect notices.

#include <cstdint>
#include <stdexcept>

namespace Keldra::Net
{

/// Protocol ids of the notices delivered through `OnAddMessageCallBack`.
struct NetProtocal
{
    /// The connection is usable. Buffer absent (TCP, WebSocket) or an empty pooled buffer (UDP).
    static constexpr std::int32_t k_PT_CONNECT = 1;
    /// The connection is gone or failed. A pooled buffer whose body is one int32: the error code.
    static constexpr std::int32_t k_PT_DISCONNECT = 2;
};

/// Error codes of disconnect notices. Transports may also pass an OS socket error number or a
/// WebSocket close code.
struct NetErrorCode
{
    static constexpr std::int32_t k_Default = 0;
    static constexpr std::int32_t k_KcpBase = 100;
    static constexpr std::int32_t k_KcpConnectTimeOut = 101;
    static constexpr std::int32_t k_KcpInnerError = 102;
    static constexpr std::int32_t k_KcpSocketError = 103;
    static constexpr std::int32_t k_KcpRecvTimeOut = 104;
    static constexpr std::int32_t k_KcpSessionNotExist = 105;
    static constexpr std::int32_t k_KcpIDExist = 106;
    static constexpr std::int32_t k_TcpBase = 200;
    static constexpr std::int32_t k_TcpConnectFail = 201;
    static constexpr std::int32_t k_TcpDisconnect = 202;
    static constexpr std::int32_t k_TcpReceiveZeroBytes = 203;
};

/// An error of the networking layer raised to the caller (unsupported operation, a processor
/// chain that cannot be built).
class NetError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace Keldra::Net
