import { createRoot } from "react-dom/client";
import "./index.css";
import "@/i18n";
import { themeStore } from "@/lib/theme";
import { markHost, markPlatform } from "@/lib/host";
import { AppRoot } from "@/app/AppRoot";
import { NoticeArea } from "@/lib/notify";
import { TooltipProvider } from "@/components/ui/controls";

markPlatform(document.documentElement);
markHost(document.documentElement);
themeStore.follow();

createRoot(document.getElementById("root")!).render(
  <TooltipProvider>
    <AppRoot />
    <NoticeArea />
  </TooltipProvider>,
);
