#pragma once
// Shared fixture for the networking tests: a headless host with a captured log, NetSetting
// restored after each test, and a socket whose close and connect calls are recorded.

#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetCallbackQueue.h"
#include "keldra/net/NetSetting.h"
#include "keldra/net/NetSocket.h"
#include "support/HostFixture.h"
#include "support/Wait.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace Keldra::Net::Testing
{

class NetTest : public Keldra::Testing::HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        m_Header = NetSetting::s_NetHeader;
        m_List = NetSetting::s_ProcessorTypelist;
        m_Fps = NetSetting::s_NetThreadFPS;
        m_WakeOnWork = NetSetting::s_NetThreadWakeOnWork;
        m_PoolMax = NetSetting::s_NetBufferPoolMaxCount;
        m_MaxFrame = NetSetting::s_MaxFrameLength;
        m_Genius = NetSetting::s_PikeGeniusNumber;
        m_Type = NetSetting::s_ProtocolType;
        m_Slice = NetSetting::s_MsgProcessTimeSlice;
        NetCallbackQueue::Instance().Clear();
    }
    void TearDown() override
    {
        NetCallbackQueue::Instance().Clear();
        NetSetting::s_NetHeader = m_Header;
        NetSetting::s_ProcessorTypelist = m_List;
        NetSetting::s_NetThreadFPS = m_Fps;
        NetSetting::s_NetThreadWakeOnWork = m_WakeOnWork;
        NetSetting::s_NetBufferPoolMaxCount = m_PoolMax;
        NetSetting::s_MaxFrameLength = m_MaxFrame;
        NetSetting::s_PikeGeniusNumber = m_Genius;
        NetSetting::s_ProtocolType = m_Type;
        NetSetting::s_MsgProcessTimeSlice = m_Slice;
        HostTest::TearDown();
    }

    std::size_t ErrorCount() { return Log().Count(Platform::LogType::Error); }
    bool ErrorContains(std::string_view text) { return Log().Contains(Platform::LogType::Error, text); }

private:
    std::shared_ptr<INetHeaderBase> m_Header;
    std::optional<std::vector<ProcessorType>> m_List;
    std::int32_t m_Fps = 0;
    bool m_WakeOnWork = true;
    std::int32_t m_PoolMax = 0;
    std::int64_t m_MaxFrame = 0;
    std::optional<std::uint32_t> m_Genius;
    NetProtocolType m_Type = NetProtocolType::TCP;
    float m_Slice = 0;
};

/// Every wait of the network tests: polls `condition` (running `step` first, when given, on the
/// waiting thread) until it holds or `deadline` has passed. Used for conditions that other
/// threads make true; an absence is never proven by waiting.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = Keldra::Testing::k_WaitLimit,
                       const std::function<void()>& step = {})
{
    const auto stepped = [&]
    {
        if (step)
        {
            step();
        }
        return condition();
    };
    const auto nap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    return Keldra::Testing::WaitUntil(stepped, nap, deadline);
}

/// A socket with the configured chain; records closes and connect notices.
class RecordingSocket : public NetSocket
{
public:
    explicit RecordingSocket(std::int64_t id) { m_SocketID = id; }

    /// Builds the chain and routes its callbacks into the recording lists.
    void Build()
    {
        SetEncryptionCompleted(true);
        BuildProcessorChain();
        NetProcessorContainer& c = ProcessorContainer();
        c.ProcessorSendEndCallBack = [this](const ProcessorBufferPtr& chunk)
        { sent.push_back(std::vector<std::uint8_t>(chunk->View().begin(), chunk->View().end())); };
        c.ProcessorReceiveEndCallBack = [this](const ProcessorBufferPtr& chunk)
        { givenBack.push_back(chunk); };
        c.OneMessageParseCompletedCallBack =
            [this](std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
        {
            EXPECT_EQ(socketID, SocketID());
            EXPECT_EQ(protocolID, buffer->ProtocolID());
            messages.push_back(std::move(buffer));
        };
    }

    void Close(std::int32_t errorCode) override
    {
        closes.push_back(errorCode);
        closing = true;
    }
    bool IsClosing() const override { return closing; }
    void OnConnected() override
    {
        ++connects;
        if (messages.empty())
        {
            ++connectsBeforeFirstMessage;
        }
    }

    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<ProcessorBufferPtr> givenBack;
    std::vector<std::unique_ptr<NetBuffer>> messages;
    std::vector<std::int32_t> closes;
    bool closing = false;
    int connects = 0;
    int connectsBeforeFirstMessage = 0;
};

inline ProcessorBufferPtr MakeChunk(std::span<const std::uint8_t> bytes, std::int32_t offset = 0)
{
    auto chunk = std::make_shared<ProcessorBuffer>(bytes.size() + static_cast<std::size_t>(offset));
    std::copy(bytes.begin(), bytes.end(), chunk->Data.begin() + offset);
    chunk->Offset = offset;
    chunk->Length = static_cast<std::int32_t>(bytes.size());
    return chunk;
}

/// One whole frame with the 6-byte header.
inline std::vector<std::uint8_t> Frame(std::int32_t protocolID, std::span<const std::uint8_t> body)
{
    NetBuffer buffer;
    buffer.FlushBeforeSend(protocolID);
    buffer.WriteByteArray(body);
    buffer.PackMessage();
    return std::vector<std::uint8_t>(buffer.Frame().begin(), buffer.Frame().end());
}

} // namespace Keldra::Net::Testing
