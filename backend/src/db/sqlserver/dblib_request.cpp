#include "db/sqlserver/dblib_request.hpp"

#include <sybfront.h>
#include <sybdb.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qdb::mssql {

namespace {

std::atomic<std::size_t> g_dropped{0};

#if defined(__x86_64__) && defined(__linux__)
// FreeTDS 1.3.17's own (src/dblib/dblib.h, rpc.c) as built for x86-64: the
// nodes dbrpcinit and dbrpcparam allocate (calloc, malloc, strdup), and
// where the DBPROCESS keeps their list (its member `rpc`).
constexpr std::string_view kKnownBuild = "freetds v1.3.17";
constexpr std::size_t kListAt = 0x90;

struct RemoteParam {
    RemoteParam* next;
    char* name;
    BYTE status;
    int type;
    DBINT maxlen;
    DBINT datalen;
    BYTE* value;
};
struct RemoteProc {
    RemoteProc* next;
    char* name;
    DBSMALLINT options;
    RemoteParam* param_list;
};
static_assert(sizeof(RemoteParam) == 40 && offsetof(RemoteParam, value) == 32);
static_assert(sizeof(RemoteProc) == 32 && offsetof(RemoteProc, param_list) == 24);

RemoteProc* list_of(DBPROCESS* p) {
    RemoteProc* head = nullptr;
    std::memcpy(&head, reinterpret_cast<const char*>(p) + kListAt, sizeof head);
    return head;
}

void forget_list(DBPROCESS* p) {
    RemoteProc* none = nullptr;
    std::memcpy(reinterpret_cast<char*>(p) + kListAt, &none, sizeof none);
}
#endif

}  // namespace

bool DbLibRequest::layout_known() {
#if defined(__x86_64__) && defined(__linux__)
    static const bool known = [] {
        const char* version = dbversion();
        return version && std::string_view(version) == kKnownBuild;
    }();
    return known;
#else
    return false;
#endif
}

std::size_t DbLibRequest::dropped() { return g_dropped.load(); }

DbLibRequest::DbLibRequest(DBPROCESS* p, const char* name, const std::vector<Param>& params) {
#if defined(__x86_64__) && defined(__linux__)
    if (!layout_known()) return;
    RemoteProc* head = list_of(p);
    // The request as it was built, down to the value pointers given: a
    // list laid out otherwise is not taken for it.
    if (!head || head->next || !head->name || std::strcmp(head->name, name) != 0) return;
    const RemoteParam* at = head->param_list;
    for (const Param& want : params) {
        if (!at || at->value != want.value || at->type != want.type || !at->name ||
            std::strcmp(at->name, want.name) != 0)
            return;
        at = at->next;
    }
    if (at) return;
    m_head = head;
#else
    (void)p;
    (void)name;
    (void)params;
#endif
}

void DbLibRequest::drop(DBPROCESS* p) {
#if defined(__x86_64__) && defined(__linux__)
    auto* head = static_cast<RemoteProc*>(m_head);
    m_head = nullptr;
    // A live session is reset through db-lib itself.
    if (!head || !dbdead(p) || list_of(p) != head) return;
    forget_list(p);
    for (RemoteProc* proc = head; proc;) {
        for (RemoteParam* param = proc->param_list; param;) {
            RemoteParam* next = param->next;
            std::free(param->name);
            std::free(param);
            param = next;
        }
        RemoteProc* next = proc->next;
        std::free(proc->name);
        std::free(proc);
        proc = next;
    }
    g_dropped.fetch_add(1);
#else
    (void)p;
#endif
}

}  // namespace qdb::mssql
