// Doubly linked lists threaded through the records themselves (a record may
// sit on two lists, each with its own pair of links). Callers hold the lock
// that guards the list.
#pragma once

#include "qmic_core.h"

template <typename T, T* T::*Prev, T* T::*Next>
void qmic_list_append(qmic_list<T>& list, T* item)
{
    item->*Prev = list.tail;
    item->*Next = nullptr;
    if (list.tail != nullptr) {
        list.tail->*Next = item;
    } else {
        list.head = item;
    }
    list.tail = item;
    ++list.count;
}

template <typename T, T* T::*Prev, T* T::*Next>
void qmic_list_remove(qmic_list<T>& list, T* item)
{
    if (item->*Prev != nullptr) {
        item->*Prev->*Next = item->*Next;
    } else {
        list.head = item->*Next;
    }
    if (item->*Next != nullptr) {
        item->*Next->*Prev = item->*Prev;
    } else {
        list.tail = item->*Prev;
    }
    item->*Prev = nullptr;
    item->*Next = nullptr;
    --list.count;
}

// Takes the whole list; the detached items keep their links for walking.
template <typename T>
T* qmic_list_detach(qmic_list<T>& list)
{
    T* head = list.head;
    list = {};
    return head;
}

#define QMIC_CLIENT_LINKS qmic_client, &qmic_client::prev, &qmic_client::next
#define QMIC_BINDING_LINKS qmic_xport_binding, &qmic_xport_binding::prev, &qmic_xport_binding::next
#define QMIC_TXN_LIST_LINKS qmic_txn, &qmic_txn::list_prev, &qmic_txn::list_next
#define QMIC_TXN_TX_LINKS qmic_txn, &qmic_txn::tx_prev, &qmic_txn::tx_next
