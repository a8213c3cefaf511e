#pragma once
/// @file DoubleLinkedList.h
/// @brief A doubly linked list without duplicates whose unlinked nodes keep their links.
///
/// A node is owned by reference counts: its predecessor's `Next` (or the list's
/// head) holds one, and so does anyone walking the list who keeps a
/// `DoubleLinkedListNode<T>::Ptr` to it. Removing a node only unlinks it; the
/// node stays alive while a walker holds it, and its `Next` still leads to its
/// former successor, so a walk standing on it can go on. `IsLinked()` tells a
/// walker whether a node is still in its list, and `Generation()` changes on
/// every `Clear()`, so a walker can stop when the list it walks was cleared.
///
/// `Previous` is a plain pointer: it is valid while the node is linked (or while
/// its predecessor is otherwise kept alive).
///
/// Threads: none; the reference counts are not atomic. One owner at a time.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace Keldra::Core::Collection::AOT
{

template <class T> class DoubleLinkedList;

template <class T> class DoubleLinkedListNode
{
public:
    /// Shared ownership of a node (intrusive, not thread-safe).
    class Ptr
    {
    public:
        Ptr() noexcept = default;
        /// Adds a reference to `node` (which may be null).
        explicit Ptr(DoubleLinkedListNode* node) noexcept : m_Node(node)
        {
            if (m_Node != nullptr)
            {
                ++m_Node->m_RefCount;
            }
        }
        Ptr(const Ptr& other) noexcept : Ptr(other.m_Node) {}
        Ptr(Ptr&& other) noexcept : m_Node(std::exchange(other.m_Node, nullptr)) {}
        Ptr& operator=(const Ptr& other) noexcept
        {
            Ptr copy(other);
            std::swap(m_Node, copy.m_Node);
            return *this;
        }
        Ptr& operator=(Ptr&& other) noexcept
        {
            Ptr moved(std::move(other));
            std::swap(m_Node, moved.m_Node);
            return *this;
        }
        ~Ptr() { Reset(); }

        void Reset() noexcept
        {
            DoubleLinkedListNode* node = std::exchange(m_Node, nullptr);
            if (node != nullptr && --node->m_RefCount == 0)
            {
                delete node;
            }
        }

        DoubleLinkedListNode* Get() const noexcept { return m_Node; }
        DoubleLinkedListNode* operator->() const noexcept { return m_Node; }
        DoubleLinkedListNode& operator*() const noexcept { return *m_Node; }
        explicit operator bool() const noexcept { return m_Node != nullptr; }
        friend bool operator==(const Ptr& a, const Ptr& b) noexcept { return a.m_Node == b.m_Node; }
        friend bool operator==(const Ptr& a, const DoubleLinkedListNode* b) noexcept { return a.m_Node == b; }

    private:
        friend class DoubleLinkedListNode;
        DoubleLinkedListNode* Release() noexcept { return std::exchange(m_Node, nullptr); }

        DoubleLinkedListNode* m_Node = nullptr;
    };

    /// Makes an unlinked, valid node holding `data`.
    static Ptr Create(T data) { return Ptr(new DoubleLinkedListNode(std::move(data))); }

    DoubleLinkedListNode(const DoubleLinkedListNode&) = delete;
    DoubleLinkedListNode& operator=(const DoubleLinkedListNode&) = delete;

    /// Releases the chain of successors iteratively, so a long chain cannot exhaust the stack.
    ~DoubleLinkedListNode()
    {
        DoubleLinkedListNode* next = Next.Release();
        while (next != nullptr && next->m_RefCount == 1)
        {
            DoubleLinkedListNode* after = next->Next.Release();
            next->m_RefCount = 0;
            delete next;
            next = after;
        }
        if (next != nullptr)
        {
            --next->m_RefCount;
        }
    }

    T Data{};
    DoubleLinkedListNode* Previous = nullptr;
    Ptr Next;
    /// True when created. The list never changes it; the event dispatcher skips invalid nodes.
    bool IsValid = true;

private:
    bool m_Linked = false; // next to IsValid: a walk reads both

public:
    /// True while the node is in its list (false once unlinked by `TryRemove`).
    bool IsLinked() const noexcept { return m_Linked; }
    /// Order of appending in its list: a later `AddLast` gives a larger number.
    std::uint64_t Sequence() const noexcept { return m_Sequence; }

private:
    friend class DoubleLinkedList<T>;
    explicit DoubleLinkedListNode(T data) : Data(std::move(data)) {}

    std::uint32_t m_RefCount = 0;
    std::uint64_t m_Sequence = 0;
};

template <class T> class DoubleLinkedList
{
public:
    using Node = DoubleLinkedListNode<T>;
    using NodePtr = typename Node::Ptr;

    DoubleLinkedList() = default;
    DoubleLinkedList(const DoubleLinkedList&) = delete;
    DoubleLinkedList& operator=(const DoubleLinkedList&) = delete;
    ~DoubleLinkedList() = default;

    /// Appends a new valid node holding `data`; false (nothing added) when a node with equal data
    /// is in the list.
    bool AddLast(const T& data)
    {
        if (Find(data) != nullptr)
        {
            return false;
        }
        NodePtr node = Node::Create(data);
        node->m_Linked = true;
        node->m_Sequence = ++m_LastSequence;
        node->Previous = m_Tail;
        Node* raw = node.Get();
        if (m_Tail == nullptr)
        {
            m_Head = std::move(node);
        }
        else
        {
            m_Tail->Next = std::move(node);
        }
        m_Tail = raw;
        ++m_Count;
        return true;
    }

    /// Unlinks the first node (from the head) with data equal to `data`; false when there is none.
    /// The node keeps its `Previous`, `Next` and `IsValid`; it is freed once no one holds it.
    bool TryRemove(const T& data) { return static_cast<bool>(Unlink(data)); }

    /// `TryRemove` that hands the unlinked node to the caller (null when there was none), so the
    /// caller decides how long it lives.
    NodePtr Unlink(const T& data)
    {
        Node* found = Find(data);
        if (found == nullptr)
        {
            return NodePtr();
        }
        NodePtr node(found); // the links below drop the list's own reference
        found->m_Linked = false;
        if (found->Next)
        {
            found->Next->Previous = found->Previous;
        }
        else
        {
            m_Tail = found->Previous;
        }
        if (found->Previous != nullptr)
        {
            found->Previous->Next = found->Next;
        }
        else
        {
            m_Head = found->Next;
        }
        --m_Count;
        return node;
    }

    /// Forgets every node: head and tail none, count 0. The nodes are not changed; they are freed
    /// once no one holds them. Changes `Generation()`.
    void Clear() noexcept { DetachAll(); }

    /// `Clear` that hands the former chain (its first node, which holds the rest) to the caller.
    NodePtr DetachAll() noexcept
    {
        NodePtr head = std::move(m_Head);
        m_Tail = nullptr;
        m_Count = 0;
        ++m_Generation;
        return head;
    }

    /// The first node with data equal to `data`, or null.
    Node* Find(const T& data) const
    {
        for (Node* node = m_Head.Get(); node != nullptr; node = node->Next.Get())
        {
            if (node->Data == data)
            {
                return node;
            }
        }
        return nullptr;
    }

    /// The first node appended after the node numbered `sequence` that is still in the list, or
    /// null. A walk whose current node was unlinked at the tail resumes here.
    Node* FirstAfter(std::uint64_t sequence) const noexcept
    {
        for (Node* node = m_Head.Get(); node != nullptr; node = node->Next.Get())
        {
            if (node->m_Sequence > sequence)
            {
                return node;
            }
        }
        return nullptr;
    }

    Node* Head() const noexcept { return m_Head.Get(); }
    Node* Tail() const noexcept { return m_Tail; }
    int Count() const noexcept { return m_Count; }
    /// Changes on every `Clear()`.
    std::uint32_t Generation() const noexcept { return m_Generation; }

private:
    NodePtr m_Head;
    Node* m_Tail = nullptr;
    int m_Count = 0;
    std::uint32_t m_Generation = 0;
    std::uint64_t m_LastSequence = 0;
};

} // namespace Keldra::Core::Collection::AOT
