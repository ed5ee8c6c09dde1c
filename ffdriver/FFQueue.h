// The effect queue's node handling, shared by the store, the pass and the
// destructor. The caller holds the server's lock.
#pragma once

#include "QV_FF.h"
#include "QV_Alloc.h"

inline EFFECT_NODE* FFPopNode(QUEUE* pQueue)
{
    // The links are the node's first member, so the queue's node is the record's node.
    return reinterpret_cast<EFFECT_NODE*>(QueuePop(pQueue));
}

inline void FFPushNode(QUEUE* pQueue, EFFECT_NODE* pNode)
{
    QueuePush(pQueue, &pNode->links);
}

inline void FFFreeNode(EFFECT_NODE* pNode)
{
    QvDeleteBytes(pNode->rec.lpvTypeSpecificParams);
    delete pNode;
}

// The count-limited rotation: every node in the queue at the start is visited
// exactly once; fnVisit answers true to put the node back at the tail, false
// when it has taken the node out for good.
template <class F>
void FFWalkRecords(QUEUE* pQueue, F fnVisit)
{
    UINT32 n = pQueue->cNodes;
    for (UINT32 i = 0; i < n; ++i) {
        EFFECT_NODE* pNode = FFPopNode(pQueue);
        if (pNode == NULL)
            break;
        if (fnVisit(pNode))
            FFPushNode(pQueue, pNode);
    }
}
