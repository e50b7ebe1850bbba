#!/bin/sh
# Development stand-in for the OpenVPN program shipped beside the service on Windows: runs this
# system's openvpn with the service's arguments, less the Windows-only --block-outside-dns.
for arg do
  shift
  [ "$arg" = "--block-outside-dns" ] || set -- "$@" "$arg"
done
exec openvpn "$@"
