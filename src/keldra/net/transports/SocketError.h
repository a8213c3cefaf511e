#pragma once
/// @file SocketError.h
/// @brief The one mapping from a socket-layer error to the number carried in a disconnect notice.

#include <boost/system/error_code.hpp>
#include <cstdint>

namespace Keldra::Net
{

/// Error number reported for a failed socket operation.
///
/// - System errors are the platform's own numbers (`errno` on Linux and Android: ECONNRESET 104,
///   ETIMEDOUT 110, ECONNREFUSED 111, EPIPE 32, ...), passed through unchanged, so game code
///   compares them with the platform's constants.
/// - End of stream is `NetErrorCode::k_TcpReceiveZeroBytes` (203).
/// - Anything else (Asio's own categories, an unset code) is `NetErrorCode::k_TcpDisconnect`
///   (202).
std::int32_t SocketErrorNumber(const boost::system::error_code& error) noexcept;

} // namespace Keldra::Net
