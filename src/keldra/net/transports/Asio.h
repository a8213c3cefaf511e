#pragma once

// The one way into Boost.Asio. Boost 1.74's Asio headers use std::exchange
// without including <utility>, which fails under C++20 on g++ 12.
// clang-format off
#include <utility>

// ThreadSanitizer does not model std::atomic_thread_fence (g++ rejects it under -Werror); the
// scheduler's mutex already orders a handler's hand-over to the thread that runs it.
#if defined(__SANITIZE_THREAD__) && !defined(BOOST_ASIO_DISABLE_FENCED_BLOCK)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK
#endif

#include <boost/asio.hpp>
// clang-format on

namespace Keldra::Net
{
namespace asio = boost::asio;
}
