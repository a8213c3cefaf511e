/*
 * Reduces a Boost.System error to one notice number, so the TCP receive path reports its failures
 * in a single form.
 */
#include "keldra/net/transports/SocketError.h"

#include "keldra/net/NetProtocal.h"
#include "keldra/net/transports/Asio.h"

namespace Keldra::Net
{

std::int32_t SocketErrorNumber(const boost::system::error_code& error) noexcept
{
    if (error == asio::error::eof)
    {
        return NetErrorCode::k_TcpReceiveZeroBytes;
    }
    // A default error_code can carry the system category too, so the leading test keeps 0 from
    // being returned.
    if (error && (error.category() == boost::system::system_category() ||
                  error.category() == boost::system::generic_category()))
    {
        return error.value();
    }
    return NetErrorCode::k_TcpDisconnect;
}

} // namespace Keldra::Net
