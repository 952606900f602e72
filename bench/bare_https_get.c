/* bare-https-get URL HOST:PORT:ADDR N: N GETs of URL with plain libcurl, each
 * on a fresh handle with the name pinned (CURLOPT_RESOLVE), the system CA
 * store, no proxy and a 15 s time-out: the yardstick of the HTTP client's
 * benchmark. Exit 0 when every answer was 200. */
#include <curl/curl.h>
#include <stdlib.h>

static size_t discard(char *data, size_t size, size_t count, void *user) {
  (void)data;
  *(size_t *)user += size * count;
  return size * count;
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const int n = atoi(argv[3]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct curl_slist *resolve = curl_slist_append(NULL, argv[2]);
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    CURL *h = curl_easy_init();
    size_t got = 0;
    long status = 0;
    curl_easy_setopt(h, CURLOPT_URL, argv[1]);
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    if (curl_easy_perform(h) != CURLE_OK) failed = 1;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) failed = 1;
    curl_easy_cleanup(h);
  }
  curl_slist_free_all(resolve);
  return failed;
}
