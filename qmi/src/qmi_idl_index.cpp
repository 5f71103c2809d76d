/*
 * Builds and caches parsed forms of the descriptor byte lists. message_index() and
 * aggregate_elements() first search a hash table of linked nodes; on a miss, a builder walks the
 * list twice, once to count the entries and once to parse them into a single array, and the
 * finished node is published. The pointers handed out lead into the node itself, so callers must
 * not free them. A failed build is not remembered, and the next call tries again.
 */
#include "qmi_idl_index.h"

#include <atomic>
#include <memory>
#include <new>

namespace qmi_idl {
namespace {

// Readers never lock: a node is complete before it is published at the head
// of its bucket, and nodes are freed only when the library goes away. Two
// threads building the same index at once both publish; readers find the
// newer, and the older stays harmlessly behind it.
template <typename Node>
class index_cache {
public:
    constexpr index_cache() = default;
    index_cache(const index_cache&) = delete;
    index_cache& operator=(const index_cache&) = delete;

    // No reader may be active by now, because callers hold plain pointers into these nodes.
    ~index_cache()
    {
        for (auto& bucket : buckets_) {
            Node* n = bucket.exchange(nullptr, std::memory_order_acquire);
            while (n != nullptr) {
                Node* next = n->next;
                delete n;
                n = next;
            }
        }
    }

    // The index of `key`, built by build() when there is none yet (NULL when that fails).
    template <typename Build>
    const Node* get(const void* key, const void* table, const uint8_t* list, Build&& build)
    {
        if (const Node* n = find(key, table, list); n != nullptr) {
            return n;
        }
        Node* built = build();
        return built != nullptr ? publish(built) : nullptr;
    }

private:
    static constexpr unsigned kBucketBits = 9;

    const Node* find(const void* key, const void* table, const uint8_t* list) const
    {
        for (const Node* n = bucket(key).load(std::memory_order_acquire); n != nullptr; n = n->next) {
            // The bucket depends on the key alone, so one chain can hold other keys, and also the
            // same key built with another table or list. All three must match.
            if (n->key == key && n->table == table && n->list == list) {
                return n;
            }
        }
        return nullptr;
    }

    const Node* publish(Node* n)
    {
        std::atomic<Node*>& head = bucket(n->key);
        n->next = head.load(std::memory_order_relaxed);
        // A failed exchange writes the current head into n->next, so the empty body is enough and
        // no other thread's node is lost. The release order pairs with the acquire in find(),
        // which makes the node's fields visible to readers.
        while (!head.compare_exchange_weak(n->next, n, std::memory_order_release, std::memory_order_relaxed)) {
        }
        return n;
    }

    std::atomic<Node*>& bucket(const void* key) const
    {
        // The top nine bits of the product pick the bucket, 0 to 511. A key of 8 is shifted to 1,
        // and the multiplier's own top bits give bucket 316.
        const uint64_t h = (reinterpret_cast<uintptr_t>(key) >> 3) * 0x9E3779B97F4A7C15ull;
        return buckets_[h >> (64 - kBucketBits)];
    }

    mutable std::atomic<Node*> buckets_[1u << kBucketBits]{};
};

// One cached index, what it was built from, and the parsed entries it points into.
template <typename Index, typename Entry>
struct index_node {
    index_node* next = nullptr;
    const void* key = nullptr;
    const void* table = nullptr;
    const uint8_t* list = nullptr;
    Index index{};
    std::unique_ptr<Entry[]> entries;
};
using message_node = index_node<tlv_index, indexed_tlv>;
using aggregate_node = index_node<element_list, parsed_element>;

index_cache<message_node> g_messages;
index_cache<aggregate_node> g_aggregates;

// Messages without TLVs describe no type.
const tlv_index k_empty_index{};

parsed_element parse(const qmi_idl_type_table_object* table, const uint8_t* p)
{
    parsed_element pe;
    pe.e = qmi_idl_parse_element(p);
    pe.table = table;
    if (pe.e.type() == QMI_IDL_AGGREGATE) {
        // A reference that fails to resolve does not stop the parse: agg_rc keeps the code for
        // later, and the stride becomes 0.
        pe.agg_rc = resolve_type(table, pe.e, &pe.agg);
    }
    pe.stride = struct_size(pe.e, pe.agg);
    const element& e = pe.e;
    // has() is true when either flag is set. These elements need more than a plain copy, so they
    // keep shape_general and size 0.
    if (e.is_variable() || e.is_wide_string() || e.has(QMI_IDL_FLAG_LEN_ONLY | QMI_IDL_FLAG_RANGE_CHECKED)) {
        return pe;
    }
    if (e.type() <= QMI_IDL_GENERIC_8_BYTE) {
        pe.shape = shape_copy;
        // A fixed array of six 4-byte integers gives 6 * 4 = 24 bytes.
        pe.size = (e.has(QMI_IDL_FLAG_ARRAY) ? e.max_count : 1) * pe.stride;
    } else if (e.type() <= QMI_IDL_2_BYTE_ENUM && !e.has(QMI_IDL_FLAG_ARRAY)) {
        pe.shape = shape_enum;
        pe.size = wire_size(e);
    }
    return pe;
}

uint32_t count_tlv_entries(const uint8_t* p)
{
    uint32_t n = 0;
    // The list stores no length; the flag on its last entry ends it. One entry is read before any
    // flag is known, so a list must hold at least one.
    for (tlv_entry t{}; !t.last; ++n) {
        p = read_tlv_entry(p, &t);
    }
    return n;
}

message_node* build_message(const message_ref& msg)
{
    const uint8_t* list = msg.desc->p_tlvs;
    const uint32_t count = count_tlv_entries(list);
    auto node = std::unique_ptr<message_node>(new (std::nothrow) message_node);
    if (node == nullptr) {
        return nullptr;
    }
    node->entries.reset(new (std::nothrow) indexed_tlv[count]);
    if (node->entries == nullptr) {
        return nullptr;
    }
    node->key = msg.desc;
    node->table = msg.table;
    node->list = list;
    tlv_index& index = node->index;
    bool mandatory = true;
    const uint8_t* p = list;
    for (uint32_t i = 0; i < count; ++i) {
        tlv_entry t;
        p = read_tlv_entry(p, &t);
        indexed_tlv& out = node->entries[i];
        out.el = parse(msg.table, t.element);
        out.type = t.type;
        out.optional = t.optional;
        out.valid_distance = t.valid_distance;
        // The limit on i keeps i + 1 within 16 bits: 65534 is stored as 65535, and later entries
        // get no slot.
        if (index.slot[t.type] == 0 && i < 0xFFFFu) {
            index.slot[t.type] = static_cast<uint16_t>(i + 1);
        }
        // Mandatory TLVs come first: the check for missing ones stops at the first optional.
        mandatory = mandatory && !t.optional;
        // After the first optional entry nothing more is counted: mandatory, mandatory, optional,
        // mandatory gives 2.
        index.mandatory += mandatory ? 1 : 0;
    }
    index.count = count;
    index.entries = node->entries.get();
    return node.release();
}

aggregate_node* build_aggregate(const type_ref& agg)
{
    const uint8_t* list = agg.entry->p_elements;
    uint32_t count = 0;
    for (const uint8_t* p = list; !is_end_of_aggregate(p); p += qmi_idl_skip_element_header(p)) {
        ++count;
    }
    auto node = std::unique_ptr<aggregate_node>(new (std::nothrow) aggregate_node);
    if (node == nullptr) {
        return nullptr;
    }
    node->entries.reset(new (std::nothrow) parsed_element[count]);
    // An aggregate without elements is valid and gets a list of count 0, so a null array is a
    // failure only when there is something to store.
    if (node->entries == nullptr && count != 0) {
        return nullptr;
    }
    node->key = agg.entry;
    node->table = agg.table;
    node->list = list;
    const uint8_t* p = list;
    for (uint32_t i = 0; i < count; ++i, p += qmi_idl_skip_element_header(p)) {
        node->entries[i] = parse(agg.table, p);
    }
    node->index = {count, node->entries.get()};
    return node.release();
}

}  // namespace

const tlv_index* message_index(const message_ref& msg)
{
    // Answered before the cache is asked, because count_tlv_entries() would read through the null
    // list.
    if (msg.desc->p_tlvs == nullptr) {
        return &k_empty_index;
    }
    const message_node* n =
        g_messages.get(msg.desc, msg.table, msg.desc->p_tlvs, [&] { return build_message(msg); });
    return n != nullptr ? &n->index : nullptr;
}

const element_list* aggregate_elements(const type_ref& agg)
{
    const aggregate_node* n =
        g_aggregates.get(agg.entry, agg.table, agg.entry->p_elements, [&] { return build_aggregate(agg); });
    return n != nullptr ? &n->index : nullptr;
}

}  // namespace qmi_idl
