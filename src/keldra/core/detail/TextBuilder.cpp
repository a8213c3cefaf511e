/*
 * Keeps one string per thread so that repeated formatting reuses its capacity; a nested lease
 * falls back to the object's own string.
 */
#include "keldra/core/detail/TextBuilder.h"

namespace Keldra::Core::AOT::Detail
{

namespace
{

constexpr std::size_t k_InitialCapacity = 256;

struct ThreadBuilder
{
    ThreadBuilder() { text.reserve(k_InitialCapacity); }
    std::string text;
    bool leased = false;
};

ThreadBuilder& CurrentThreadBuilder()
{
    thread_local ThreadBuilder builder;
    return builder;
}

} // namespace

TextBuilder::TextBuilder() : m_Text(&m_Own), m_Leased(false)
{
    ThreadBuilder& builder = CurrentThreadBuilder();
    if (!builder.leased)
    {
        builder.leased = true;
        builder.text.clear();
        m_Text = &builder.text;
        m_Leased = true;
    }
}

TextBuilder::~TextBuilder()
{
    if (m_Leased)
    {
        // Looks up the builder of the destroying thread, so a lease must end on the thread that
        // took it.
        CurrentThreadBuilder().leased = false;
    }
}

} // namespace Keldra::Core::AOT::Detail
