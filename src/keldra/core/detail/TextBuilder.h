#pragma once
/// @file TextBuilder.h
/// @brief The calling thread's reusable string builder, leased for one formatting job.

#include <string>

namespace Keldra::Core::AOT::Detail
{

/// Leases the calling thread's builder (initial capacity 256), cleared to length 0.
///
/// A lease taken while another lease of the same thread is still held (a sink or a
/// value's text function that formats again) gets a private string instead, so the
/// outer text is never overwritten. Not shared between threads.
class TextBuilder
{
public:
    TextBuilder();
    ~TextBuilder();
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;

    std::string& Text() noexcept { return *m_Text; }

private:
    std::string* m_Text;
    std::string m_Own;
    bool m_Leased;
};

} // namespace Keldra::Core::AOT::Detail
