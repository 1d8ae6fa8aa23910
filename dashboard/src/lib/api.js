import ky from 'ky';

// The API lives beside the page: a page at /x or /x/ uses /x/api/v1/. Only
// the origin and the path count, so a query string or a fragment in the
// address cannot end up inside the API's paths.
export function apiBase(location) {
  const path = location.pathname.endsWith('/') ? location.pathname.slice(0, -1) : location.pathname;
  return `${location.origin}${path}/api/v1/`;
}

// The wrapper takes the delay for 413, 429 and 503 also from RateLimit-Reset and
// X-RateLimit-* headers; here only Retry-After counts. Without it 413 is final and the
// other two wait the usual delay; every other case keeps the wrapper's own decision.
function retryOnlyAfterRetryAfter({ error }) {
  const status = error?.response?.status;
  if (![413, 429, 503].includes(status) || error.response.headers.has('Retry-After')) return undefined;
  return status !== 413;
}

// The request rules, written out rather than left to the wrapper's defaults so
// that an upgrade of the wrapper cannot change them.
export const requestOptions = Object.freeze({
  timeout: 10_000,
  throwHttpErrors: true,
  retry: {
    limit: 2,
    methods: ['get'],
    statusCodes: [408, 413, 429, 500, 502, 503, 504],
    afterStatusCodes: [413, 429, 503],
    maxRetryAfter: Number.POSITIVE_INFINITY,
    backoffLimit: Number.POSITIVE_INFINITY,
    delay: (attempt) => 300 * 2 ** (attempt - 1),
    jitter: undefined,
    retryOnTimeout: false,
    shouldRetry: retryOnlyAfterRetryAfter,
  },
});

// A GET of base + path whose reply is parsed as JSON. `overrides` exist for
// the tests, which cannot wait for the real time limit.
export function makeClient(base, overrides = {}) {
  const http = ky.create({ ...requestOptions, ...overrides, prefixUrl: base });
  return {
    base,
    getJson: (path) => http.get(path).json(),
  };
}
