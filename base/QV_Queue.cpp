/*
 * Links caller-owned nodes into a ring in which the tail's next is the head. Push goes through
 * insert and pop through remove, and these two keep the header's count and end pointers in step.
 */
#include "QV_Queue.h"

QUEUE* QueueInit(QUEUE* pQueue)
{
    pQueue->pTail = NULL;
    pQueue->pHead = NULL;
    pQueue->cNodes = 0;
    return pQueue;
}

QUEUE_NODE* QueueFront(QUEUE* pQueue)
{
    return pQueue->pHead;
}

QUEUE_NODE* QueuePush(QUEUE* pQueue, QUEUE_NODE* pNode)
{
    return QueueInsert(pQueue, pNode, NULL);
}

QUEUE_NODE* QueueInsert(QUEUE* pQueue, QUEUE_NODE* pNode, QUEUE_NODE* pAfter)
{
    ++pQueue->cNodes;
    if (pQueue->pTail == NULL) {
        pNode->pPrev = pNode;
        pNode->pNext = pNode;
        pQueue->pHead = pNode;
        pQueue->pTail = pNode;
        return pNode;
    }
    if (pAfter == NULL)
        pAfter = pQueue->pTail;
    QueueLinkAfter(pAfter, pNode);
    if (pAfter == pQueue->pTail)
        pQueue->pTail = pNode;
    return pNode;
}

QUEUE_NODE* QueueLinkAfter(QUEUE_NODE* pIn, QUEUE_NODE* pNew)
{
    pNew->pPrev = pIn;
    pNew->pNext = pIn->pNext;
    // Must run before pIn->pNext is overwritten, while it still names the old successor; in a
    // one-node ring that is pIn itself.
    pIn->pNext->pPrev = pNew;
    pIn->pNext = pNew;
    return pIn;
}

QUEUE_NODE* QueuePop(QUEUE* pQueue)
{
    return QueueRemove(pQueue, QueueFront(pQueue));
}

QUEUE_NODE* QueueRemove(QUEUE* pQueue, QUEUE_NODE* pNode)
{
    // Also covers a pop on an empty queue, where pNode is NULL.
    if (pQueue->cNodes == 0)
        return NULL;
    --pQueue->cNodes;
    // The last node links only to itself, so clearing the header is enough.
    if (pQueue->cNodes == 0) {
        pQueue->pHead = NULL;
        pQueue->pTail = NULL;
        return pNode;
    }
    if (pNode == pQueue->pHead)
        pQueue->pHead = pNode->pNext;
    if (pNode == pQueue->pTail)
        pQueue->pTail = pNode->pPrev;
    pNode->pNext->pPrev = pNode->pPrev;
    pNode->pPrev->pNext = pNode->pNext;
    return pNode;
}
