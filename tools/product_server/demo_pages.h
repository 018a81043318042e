#pragma once
// The two pages the installer shows inside its window: the banner over its
// download page and the licence page of its settings area. Both are real
// pages for the embedded browser: the banner waits for the installer's
// "QVAppInvoke" before it shows its content and asks the installer, through
// window.external.QVClientFunction, to open the product's welcome page when
// its link is clicked; the licence page has a "#license" and a "#privacy"
// section for the installer to scroll to.

#include <string>

namespace oru::product_server {

// A 1200 x 676 page (twice the banner control's size, so the installer
// fits it). `title` is plain text.
std::string BannerPageHtml(const std::string& title);
// A page with sections "license" and "privacy", each long enough to scroll.
std::string LicencePageHtml(const std::string& title);

}  // namespace oru::product_server
