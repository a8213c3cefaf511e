#pragma once

// The one way into Boost.Asio. Boost 1.74's Asio headers use std::exchange
// without including <utility>, which fails under C++20 on g++ 12.
// clang-format off
#include <utility>

#include <boost/asio.hpp>
// clang-format on

namespace Keldra::Platform
{
namespace asio = boost::asio;
}
