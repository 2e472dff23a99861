// gRPC status codes and the failure value the fake VCS service's handlers
// throw: an Error carrying `code` (the status code number) and `details` (the
// status message), which grpc-js sends to the client as that status.
export const Status = Object.freeze({
  OK: 0,
  CANCELLED: 1,
  UNKNOWN: 2,
  INVALID_ARGUMENT: 3,
  DEADLINE_EXCEEDED: 4,
  NOT_FOUND: 5,
  ALREADY_EXISTS: 6,
  PERMISSION_DENIED: 7,
  RESOURCE_EXHAUSTED: 8,
  FAILED_PRECONDITION: 9,
  ABORTED: 10,
  OUT_OF_RANGE: 11,
  UNIMPLEMENTED: 12,
  INTERNAL: 13,
  UNAVAILABLE: 14,
});

export class VcsStatusError extends Error {
  constructor(code, details) {
    super(details);
    this.name = 'VcsStatusError';
    this.code = code;
    this.details = details;
  }
}

export function fail(code, details) {
  throw new VcsStatusError(code, details);
}
