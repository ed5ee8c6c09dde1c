// First-in first-out queue as a closed doubly linked ring under a small header.
// It neither allocates nor locks: the owner allocates and frees the nodes and
// serialises every call with its own lock. An owner's node type begins with the
// two links; the payload follows in the same allocation.
#pragma once

#include "qv_platform.h"

struct QUEUE_NODE {
    QUEUE_NODE* pPrev;
    QUEUE_NODE* pNext;
};

struct QUEUE {
    QUEUE_NODE* pTail;  // appended last; NULL when empty
    QUEUE_NODE* pHead;  // taken next; NULL when empty
    UINT32 cNodes;
};

// Empties the header; the owner calls it once before any other use.
QUEUE* QueueInit(QUEUE* pQueue);

// The head node, left in the queue; NULL when the queue is empty.
QUEUE_NODE* QueueFront(QUEUE* pQueue);

// Appends pNode (not NULL, in no queue) at the tail; answers pNode.
QUEUE_NODE* QueuePush(QUEUE* pQueue, QUEUE_NODE* pNode);

// pAfter NULL: appends pNode at the tail (QueuePush). pAfter not NULL: a node of
// this very queue; pNode goes in right after it, and the tail moves to pNode
// only when pAfter is the tail (the head never moves). On an empty queue
// there is nothing to insert after, so pAfter is then ignored and pNode
// appended. Both of pNode's links are written; answers pNode.
QUEUE_NODE* QueueInsert(QUEUE* pQueue, QUEUE_NODE* pNode, QUEUE_NODE* pAfter);

// Splices pNew into the ring right after pIn; touches no header. Answers pIn.
QUEUE_NODE* QueueLinkAfter(QUEUE_NODE* pIn, QUEUE_NODE* pNew);

// Removes and answers the head; NULL (and no change) when empty.
QUEUE_NODE* QueuePop(QUEUE* pQueue);

// Removes pNode, a node of this very queue, and answers it with its own links
// left as they were. On an empty queue answers NULL and changes nothing.
QUEUE_NODE* QueueRemove(QUEUE* pQueue, QUEUE_NODE* pNode);
