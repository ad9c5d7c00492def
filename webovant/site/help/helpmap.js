var helpMap = { pages: "/webovant/help/eng/pages.htm", groups: "/webovant/help/eng/groups.htm" };
