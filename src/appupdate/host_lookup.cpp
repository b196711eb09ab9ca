/*
 * Turns a host name into a list of address strings in two ways, by direct DNS queries or through
 * getaddrinfo. Neither function reports an error: a failure just leaves the list empty or shorter,
 * so a caller can try the other one.
 */
#include "appupdate/host_lookup.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

namespace nbr::appupdate {

std::vector<std::string> NameServerLookup(const std::string& host) {
  // The resolver state is local, so the short timeout and single try set below do not affect other
  // lookups in the process.
  struct __res_state st {};
  if (res_ninit(&st) != 0) return {};
  st.retrans = 2;  // seconds per try; an unreachable name server must not hold a range long
  st.retry = 1;
  std::vector<std::string> out;
  for (int type : {ns_t_a, ns_t_aaaa}) {
    std::vector<unsigned char> answer(8192);
    int n = res_nquery(&st, host.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
    ns_msg msg;
    if (n <= 0 || ns_initparse(answer.data(), n, &msg) != 0) continue;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      // Checks type and length before inet_ntop reads 4 or 16 bytes; other records in the answer,
      // such as a CNAME, are skipped.
      if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
        inet_ntop(AF_INET, ns_rr_rdata(rr), buf, sizeof buf);
      } else if (ns_rr_type(rr) == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
        inet_ntop(AF_INET6, ns_rr_rdata(rr), buf, sizeof buf);
      } else {
        continue;
      }
      out.emplace_back(buf);
    }
  }
  res_nclose(&st);
  return out;
}

std::vector<std::string> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace nbr::appupdate
