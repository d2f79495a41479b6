#!/bin/sh
# Refreshes the README's pictures in docs/screenshots/ from the screenshots that the browser
# tests take (build/<preset>/screenshots/, by browser_kiosk_layout, browser_admin_screen and
# browser_upload_page): the kiosk screens at 1920 × 1080 scaled to half, the phone page as it is.
# Run those tests first, e.g.
#   unshare -n sh -c 'ip link set lo up && cd build/release && ctest -R "browser_(kiosk_layout|admin_screen|upload_page)"'
# then: scripts/update-docs-screenshots.sh [preset]   (default: release)
set -eu
cd "$(dirname "$0")/.."
preset=${1:-release}
exec node scripts/scale_screenshots.mjs "build/$preset/screenshots" docs/screenshots \
  landscape-welcome.png=welcome.png:0.5 \
  landscape-select.png=select.png:0.5 \
  landscape-review.png=review.png:0.5 \
  landscape-pay-pix.png=pay-pix.png:0.5 \
  admin-panel-landscape.png=staff-panel.png:0.5 \
  phone-upload.png=phone-upload.png:1
