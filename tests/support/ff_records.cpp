#include "ff_records.h"

#include "FFQueue.h"
#include "QV_Alloc.h"

#include <algorithm>
#include <cstring>

UINT32 RecordCount(FFServer* pServer)
{
    pServer->Lock();
    UINT32 c = pServer->m_effectQueue.cNodes;
    pServer->Unlock();
    return c;
}

bool FindRecord(FFServer* pServer, DWORD dwHandle, EFFECT_RECORD* pRec, std::vector<BYTE>* pvBlock)
{
    bool fFound = false;
    pServer->Lock();
    FFWalkRecords(&pServer->m_effectQueue, [&](EFFECT_NODE* pNode) {
        if (pNode->rec.dwHandle == dwHandle) {
            fFound = true;
            if (pRec != NULL)
                *pRec = pNode->rec;
            if (pvBlock != NULL) {
                const BYTE* pb = static_cast<const BYTE*>(pNode->rec.lpvTypeSpecificParams);
                pvBlock->assign(pb, pb + (pb == NULL ? 0 : pNode->rec.cbTypeSpecificParams));
            }
        }
        return true;
    });
    pServer->Unlock();
    return fFound;
}

std::vector<std::vector<BYTE>> StoreImage(FFServer* pServer)
{
    std::vector<std::vector<BYTE>> v;
    pServer->Lock();
    FFWalkRecords(&pServer->m_effectQueue, [&](EFFECT_NODE* pNode) {
        const BYTE* pbRec = reinterpret_cast<const BYTE*>(&pNode->rec);
        std::vector<BYTE> vRec(pbRec, pbRec + sizeof(EFFECT_RECORD));
        const BYTE* pbBlock = static_cast<const BYTE*>(pNode->rec.lpvTypeSpecificParams);
        vRec.insert(vRec.end(), pbBlock, pbBlock + pNode->rec.cbTypeSpecificParams);
        v.push_back(vRec);
        return true;
    });
    pServer->Unlock();
    return v;
}

void EditRecord(FFServer* pServer, DWORD dwHandle, const std::function<void(EFFECT_RECORD*)>& fnEdit)
{
    pServer->Lock();
    FFWalkRecords(&pServer->m_effectQueue, [&](EFFECT_NODE* pNode) {
        if (pNode->rec.dwHandle == dwHandle)
            fnEdit(&pNode->rec);
        return true;
    });
    pServer->Unlock();
}

std::vector<DWORD> Handles(FFServer* pServer)
{
    std::vector<DWORD> v;
    pServer->Lock();
    FFWalkRecords(&pServer->m_effectQueue, [&](EFFECT_NODE* pNode) {
        v.push_back(pNode->rec.dwHandle);
        return true;
    });
    pServer->Unlock();
    std::sort(v.begin(), v.end());
    return v;
}

EFFECT_RECORD* AddRecord(FFServer* pServer, const EFFECT_RECORD& rec)
{
    EFFECT_NODE* pNode = QvNew<EFFECT_NODE>();
    if (pNode == NULL)
        return NULL;
    pNode->rec = rec;
    pNode->rec.lpvTypeSpecificParams = NULL;
    pNode->rec.cbTypeSpecificParams = 0;
    if (rec.cbTypeSpecificParams != 0) {
        BYTE* pb = QvNewBytes(rec.cbTypeSpecificParams);
        if (pb != NULL) {
            std::memcpy(pb, rec.lpvTypeSpecificParams, rec.cbTypeSpecificParams);
            pNode->rec.lpvTypeSpecificParams = pb;
            pNode->rec.cbTypeSpecificParams = rec.cbTypeSpecificParams;
        }
    }
    pServer->Lock();
    QueuePush(&pServer->m_effectQueue, &pNode->links);
    pServer->Unlock();
    return &pNode->rec;
}

int CheckStore(FFServer* pServer, std::string* pstrWhy)
{
    pServer->Lock();
    const QUEUE& q = pServer->m_effectQueue;
    int nResult = static_cast<int>(q.cNodes);
    std::vector<UINT32> vHandles;
    if (q.cNodes == 0) {
        if (q.pHead != NULL || q.pTail != NULL) {
            *pstrWhy = "empty queue with nodes";
            nResult = -1;
        }
    } else if (q.pHead == NULL || q.pTail == NULL || q.pTail->pNext != q.pHead || q.pHead->pPrev != q.pTail) {
        *pstrWhy = "ring ends do not meet";
        nResult = -1;
    } else {
        const QUEUE_NODE* pLink = q.pHead;
        for (UINT32 i = 0; i < q.cNodes && nResult >= 0; ++i) {
            const EFFECT_RECORD& rec = reinterpret_cast<const EFFECT_NODE*>(pLink)->rec;
            if (pLink->pNext->pPrev != pLink || (i + 1 < q.cNodes && pLink->pNext == q.pHead)) {
                *pstrWhy = "broken link";
                nResult = -1;
            } else if (rec.dwHandle == 0) {
                *pstrWhy = "handle 0 in the store";
                nResult = -1;
            } else if ((rec.lpvTypeSpecificParams == NULL) != (rec.cbTypeSpecificParams == 0)) {
                *pstrWhy = "block and size disagree";
                nResult = -1;
            } else if (rec.nState != EFFECT_STOPPED && rec.nState != EFFECT_PAUSED && rec.nState != EFFECT_PLAYING) {
                *pstrWhy = "unknown play state";
                nResult = -1;
            }
            vHandles.push_back(rec.dwHandle);
            pLink = pLink->pNext;
        }
        if (nResult >= 0 && pLink != q.pHead) {
            *pstrWhy = "ring longer than its count";
            nResult = -1;
        }
    }
    pServer->Unlock();
    std::sort(vHandles.begin(), vHandles.end());
    if (nResult >= 0 && std::adjacent_find(vHandles.begin(), vHandles.end()) != vHandles.end()) {
        *pstrWhy = "two effects share handle " + std::to_string(*std::adjacent_find(vHandles.begin(), vHandles.end()));
        nResult = -1;
    }
    return nResult;
}
