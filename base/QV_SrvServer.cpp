#include "QV_SrvServer.h"

#include "QV_Alloc.h"

namespace {

struct SRVCLIENT_NODE {
    QUEUE_NODE links;
    CQV_SrvThread* pClient;
};

SRVCLIENT_NODE* ClientNode(QUEUE_NODE* pNode)
{
    return reinterpret_cast<SRVCLIENT_NODE*>(pNode);
}

}  // namespace

CQV_SrvServer::CQV_SrvServer(CQV_DayLog* pNormalLog, CQV_DayLog* pErrorLog)
    : CQV_SrvThread(pNormalLog, pErrorLog)
{
    QueueInit(&m_clientQueue);
}

CQV_SrvServer::~CQV_SrvServer()
{
    DeleteAllClients();
    // Stop the server's own worker here rather than in the base destructor,
    // so that it never runs on while this class's part is taken down.
    WaitUntilStopped();
}

bool CQV_SrvServer::IsPauseSupported()
{
    return false;
}

UINT32 CQV_SrvServer::GetClientCount()
{
    Lock();
    UINT32 cClients = m_clientQueue.cNodes;
    Unlock();
    return cClients;
}

CQV_SrvThread* CQV_SrvServer::GetClient(UINT32 nPosition)
{
    Lock();
    if (nPosition >= m_clientQueue.cNodes) {
        m_nState.store(SRVSTATE_ERROR_STOPPING);
        Unlock();
        return NULL;
    }
    QUEUE_NODE* pNode = QueueFront(&m_clientQueue);
    for (UINT32 i = 0; i < nPosition; ++i)
        pNode = pNode->pNext;
    CQV_SrvThread* pClient = ClientNode(pNode)->pClient;
    Unlock();
    return pClient;
}

void CQV_SrvServer::Maintain()
{
    ReapClients();
}

void CQV_SrvServer::AddClient(CQV_SrvThread* pClient)
{
    if (pClient == NULL)
        return;
    SRVCLIENT_NODE* pNode = QvNew<SRVCLIENT_NODE>();  // zero-filled
    if (pNode == NULL) {
        Lock();
        m_nState.store(SRVSTATE_ERROR_STOPPING);
        Unlock();
        return;
    }
    pNode->pClient = pClient;
    Lock();
    QueuePush(&m_clientQueue, &pNode->links);
    Unlock();
}

CQV_SrvThread* CQV_SrvServer::PopClient()
{
    Lock();
    QUEUE_NODE* pNode = QueuePop(&m_clientQueue);
    Unlock();
    if (pNode == NULL)
        return NULL;
    CQV_SrvThread* pClient = ClientNode(pNode)->pClient;
    delete ClientNode(pNode);
    return pClient;
}

void CQV_SrvServer::DeleteAllClients()
{
    Lock();
    UINT32 cClients = GetClientCount();
    for (UINT32 i = 0; i < cClients; ++i) {
        CQV_SrvThread* pClient = PopClient();
        if (pClient != NULL)
            delete pClient;
    }
    Unlock();
}

void CQV_SrvServer::ReapClients()
{
    // A kept client goes back in the node it was taken out in: putting it
    // back can't fail, so no client is ever lost from the list.
    UINT32 cClients = GetClientCount();
    for (UINT32 i = 0; i < cClients; ++i) {
        Lock();
        QUEUE_NODE* pNode = QueuePop(&m_clientQueue);
        Unlock();
        if (pNode == NULL)
            break;
        CQV_SrvThread* pClient = ClientNode(pNode)->pClient;
        INT32 nState = pClient->GetState();
        if (nState == SRVSTATE_STOPPED || nState == SRVSTATE_ERROR_STOPPED) {
            delete ClientNode(pNode);
            delete pClient;
        } else {
            Lock();
            QueuePush(&m_clientQueue, pNode);
            Unlock();
        }
    }
}
